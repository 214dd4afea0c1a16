"""The scripted provider server executable, as the Python tests use it."""

import json
import os
import subprocess
import urllib.request

import pytest

_build = os.environ.get(
    "KELVRA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")
)
SERVER = os.path.abspath(os.path.join(_build, "testing", "kelvra_provider_server"))


@pytest.fixture
def provider():
    if not os.path.exists(SERVER):
        pytest.skip("kelvra_provider_server is not built")
    started = []

    def start(script, *options):
        proc = subprocess.Popen(
            [SERVER, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        proc.stdin.write(json.dumps(script))
        proc.stdin.close()
        port = int(proc.stdout.readline())
        started.append(proc)
        return f"http://127.0.0.1:{port}"

    yield start
    for proc in started:
        proc.terminate()
        assert proc.wait(timeout=10) == 0


def post(url, body, headers=None):
    req = urllib.request.Request(
        url,
        data=json.dumps(body).encode(),
        method="POST",
        headers={"Content-Type": "application/json", **(headers or {})},
    )
    try:
        with urllib.request.urlopen(req, timeout=10) as reply:
            return reply.status, dict(reply.headers), reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def test_plays_the_script_and_records_requests(provider):
    base = provider(
        [
            {"stream": True, "anthropic": {"content": [{"type": "text", "text": "Hi there"}]}},
            {"status": 429, "headers": {"Retry-After": "2"}, "json": {"type": "error"}},
        ]
    )
    status, headers, body = post(base + "/v1/messages", {"stream": True}, {"x-api-key": "k"})
    assert status == 200
    assert headers["Content-Type"] == "text/event-stream"
    events = [line[len("event: ") :] for line in body.split("\n") if line.startswith("event: ")]
    assert events[0] == "message_start" and events[-1] == "message_stop"
    text = "".join(
        json.loads(line[len("data: ") :])["delta"]["text"]
        for line in body.split("\n")
        if line.startswith("data: ") and '"text_delta"' in line
    )
    assert text == "Hi there"

    status, headers, _ = post(base + "/v1/messages", {})
    assert status == 429
    assert headers["Retry-After"] == "2"

    with urllib.request.urlopen(base + "/__requests", timeout=10) as reply:
        recorded = json.loads(reply.read())
    assert [r["path"] for r in recorded] == ["/v1/messages", "/v1/messages"]
    assert recorded[0]["json"] == {"stream": True}
    assert ["x-api-key", "k"] in [[k.lower(), v] for k, v in recorded[0]["headers"]]


@pytest.mark.parametrize("options", [(), ("--forget-bodies",)])
def test_script_can_be_replaced_over_http(provider, options):
    base = provider([], *options)
    status, _, _ = post(base + "/__script", [{"openai": {"content": "ok"}}])
    assert status == 200
    status, _, body = post(base + "/api/paas/v4/chat/completions", {"model": "m"})
    assert status == 200
    assert json.loads(body)["choices"][0]["message"]["content"] == "ok"
    with urllib.request.urlopen(base + "/__requests", timeout=10) as reply:
        recorded = json.loads(reply.read())
    assert [r["body"] for r in recorded] == ([""] if options else ['{"model": "m"}'])
