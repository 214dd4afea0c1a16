#!/usr/bin/env python3
"""What a Python pre_tool_use hook adds to each tool call of a run.

A scripted provider server on 127.0.0.1 answers with one reply of 500 `read` calls of a small
file, then a closing text; the run is timed with no hook and with a Python hook that looks at
every call and lets it pass. Five rounds of each, taken in turns, the fastest kept. Run from the repository root
after `make build`. Last line: `value: N us/call` (the hook's added time per tool call).
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(BUILD, "python"))

import kelvra_code  # noqa: E402

CALLS = 500
ROUNDS = 5


def script(base, replies):
    req = urllib.request.Request(base + "/__script", data=json.dumps(replies).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=60).read()


def replies():
    calls = [{"type": "tool_use", "id": f"toolu_{i}", "name": "read",
              "input": {"file_path": "small.txt"}} for i in range(CALLS)]
    usage = {"input_tokens": 1, "output_tokens": 1}
    return [{"stream": True, "anthropic": {"id": "m1", "model": "m", "stop_reason": "tool_use",
                                           "usage": usage, "content": calls}},
            {"stream": True, "anthropic": {"id": "m2", "model": "m", "stop_reason": "end_turn",
                                           "usage": usage,
                                           "content": [{"type": "text", "text": "done"}]}}]


def timed_run(session, base):
    script(base, replies())
    started = time.perf_counter()
    result = session.send("read it many times", history=[])
    elapsed = time.perf_counter() - started
    assert result.tool_calls_count == CALLS, result.tool_calls_count
    return elapsed


def main():
    server = subprocess.Popen([os.path.join(BUILD, "testing", "kelvra_provider_server")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    server.stdin.write("[]")
    server.stdin.close()
    base = f"http://127.0.0.1:{int(server.stdout.readline())}"
    config = f"""
default_model = "anthropic/m"
providers {{
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "{base}/v1"
  models {{ id = "m" }}
}}
"""
    seen = []
    try:
        with tempfile.TemporaryDirectory(prefix="kelvra-bench-hooks-") as workspace:
            with open(os.path.join(workspace, "small.txt"), "w") as f:
                f.write("a small file\n")
            session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
            plain, hooked = [], []
            for _ in range(ROUNDS):
                plain.append(timed_run(session, base))
                session.register_hook("look", "pre_tool_use",
                                      handler=lambda event: seen.append(event["payload"]["tool"]))
                hooked.append(timed_run(session, base))
                session.unregister_hook("look")
            plain, hooked = min(plain), min(hooked)
    finally:
        server.terminate()
        server.wait(timeout=10)
    assert len(seen) == ROUNDS * CALLS
    print(f"run without hook: {plain * 1e6 / CALLS:9.1f} us/call")
    print(f"run with hook:    {hooked * 1e6 / CALLS:9.1f} us/call")
    print(f"value: {max(hooked - plain, 0.0) * 1e6 / CALLS:.1f} us/call")


if __name__ == "__main__":
    main()
