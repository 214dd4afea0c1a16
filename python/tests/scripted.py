"""A scripted model for the tests: the provider server executable on 127.0.0.1, the replies it
plays in the Anthropic wire format, and agent configurations that point at it."""

import itertools
import json
import os
import subprocess
import urllib.request

import pytest

_build = os.environ.get(
    "KELVRA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")
)
SERVER = os.path.abspath(os.path.join(_build, "testing", "kelvra_provider_server"))

_ids = itertools.count(1)


def text_reply(text, input_tokens=10, output_tokens=5, delay_ms=0, chunk=None):
    """A streamed reply of `text`, in deltas of `chunk` characters (the server's default: 4)."""
    reply = {
        "stream": True,
        "anthropic": {
            "id": "msg",
            "model": "m",
            "stop_reason": "end_turn",
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens},
            "content": [{"type": "text", "text": text}],
        },
    }
    if chunk:
        reply["anthropic"]["chunk"] = chunk
    if delay_ms:
        reply["delay_ms"] = delay_ms
    return reply


def tool_reply(name, arguments, input_tokens=10, output_tokens=5):
    return {
        "stream": True,
        "anthropic": {
            "id": "msg",
            "model": "m",
            "stop_reason": "tool_use",
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens},
            "content": [
                {"type": "tool_use", "id": f"toolu_{next(_ids)}", "name": name, "input": arguments}
            ],
        },
    }


def config_text(base_url):
    return f"""
default_model = "anthropic/m"
providers {{
  name = "anthropic"
  api_key = "sk-test"
  base_url = "{base_url}/v1"
  models {{ id = "m" }}
  models {{ id = "other" }}
}}
"""


class Provider:
    """One running provider server."""

    def __init__(self, proc, url):
        self.proc = proc
        self.url = url

    def script(self, replies):
        """Replaces the replies not played yet."""
        req = urllib.request.Request(
            self.url + "/__script",
            data=json.dumps(replies).encode(),
            method="POST",
            headers={"Content-Type": "application/json"},
        )
        with urllib.request.urlopen(req, timeout=10) as reply:
            assert reply.status == 200

    def release(self):
        """Lets the replies marked "hold" go, those waiting and those to come."""
        req = urllib.request.Request(self.url + "/__release", data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=10) as reply:
            assert reply.status == 200

    def requests(self):
        with urllib.request.urlopen(self.url + "/__requests", timeout=10) as reply:
            return json.loads(reply.read())

    def config(self):
        return config_text(self.url)


def start_provider(replies=()):
    if not os.path.exists(SERVER):
        pytest.skip("kelvra_provider_server is not built")
    proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdin.write(json.dumps(list(replies)))
    proc.stdin.close()
    port = int(proc.stdout.readline())
    return Provider(proc, f"http://127.0.0.1:{port}")


def stop_provider(provider):
    provider.proc.terminate()
    assert provider.proc.wait(timeout=10) == 0


@pytest.fixture
def provider():
    server = start_provider()
    yield server
    stop_provider(server)


@pytest.fixture
def agent(provider):
    """An agent whose default model is the scripted provider's."""
    import kelvra_code

    return kelvra_code.Agent.create(provider.config())


def system_prompt(provider, index=0):
    """The system prompt of the `index`-th request, as JSON text."""
    return json.dumps(provider.requests()[index]["json"]["system"])
