"""What the Python benchmarks share: the module of the build tree, the scripted provider
server on 127.0.0.1 with an agent configuration that points at it, and the C library's own
figures of its heaps (glibc mallinfo2)."""

import ctypes
import json
import os
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(BUILD, "python"))


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


class Server:
    """A running provider server with no replies yet; a context manager that stops it.

    With `keep_bodies=False` it records requests without their bodies, so that a long run does
    not measure the server holding every request it was sent."""

    def __init__(self, keep_bodies=True):
        command = [os.path.join(BUILD, "testing", "kelvra_provider_server")]
        if not keep_bodies:
            command.append("--forget-bodies")
        self.proc = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.proc.stdin.write("[]")
        self.proc.stdin.close()
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"
        self.config = f"""
default_model = "anthropic/m"
providers {{
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "{self.base}/v1"
  models {{ id = "m" }}
}}
"""

    def script(self, replies):
        """Replaces the replies not played yet."""
        req = urllib.request.Request(
            self.base + "/__script",
            data=json.dumps(replies).encode(),
            method="POST",
            headers={"Content-Type": "application/json"},
        )
        urllib.request.urlopen(req, timeout=60).read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def anthropic_reply(content, stop_reason="end_turn", input_tokens=10, output_tokens=5):
    """A streamed Anthropic Messages reply made of the `content` blocks."""
    return {
        "stream": True,
        "anthropic": {
            "id": "msg",
            "model": "m",
            "stop_reason": stop_reason,
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens},
            "content": content,
        },
    }


def text_history(count):
    """`count` user and assistant text messages of about 100 characters each, as a host that
    keeps its own conversation gives them with a send."""
    return [
        {
            "role": "assistant" if i % 2 else "user",
            "content": [{"type": "text", "text": f"message {i}: " + "the module layout " * 5}],
        }
        for i in range(count)
    ]


def batched_answer(i):
    """The model's final answer "Answer {i}.", its events written together, as a provider's
    buffer sends them (a write per event would measure this machine's wake-ups)."""
    reply = anthropic_reply([{"type": "text", "text": f"Answer {i}."}], "end_turn", 100, 10)
    reply["batch_bytes"] = 65536
    return reply


def seconds_per_send(session, history, sends):
    """Seconds per send of `sends` sends of `session` with `history` given, each of which must
    end in one of batched_answer's answers."""
    started = time.perf_counter()
    for i in range(sends):
        result = session.send(f"prompt {i}", history=history)
        if not result.text.startswith("Answer"):
            raise SystemExit(f"unexpected answer: {result.text!r}")
    return (time.perf_counter() - started) / sends


def timed(fn):
    """The seconds `fn()` takes."""
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started
