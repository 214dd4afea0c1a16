#!/usr/bin/env python3
"""What a Python pre_tool_use hook adds to each tool call of a run.

A scripted provider server on 127.0.0.1 answers with one reply of 500 `read` calls of a small
file, then a closing text; the run is timed with no hook and with a Python hook that looks at
every call and lets it pass. Five rounds of each, taken in turns, the fastest kept. Run from the
repository root after `make build`. Last line: `value: N us/call` (the hook's added time per tool call).
"""

import os
import tempfile
import time

from scripted_provider import Server

import kelvra_code  # noqa: E402  (from the build tree, which scripted_provider puts first)

CALLS = 500
ROUNDS = 5


def replies():
    calls = [
        {
            "type": "tool_use",
            "id": f"toolu_{i}",
            "name": "read",
            "input": {"file_path": "small.txt"},
        }
        for i in range(CALLS)
    ]
    usage = {"input_tokens": 1, "output_tokens": 1}
    return [
        {
            "stream": True,
            "anthropic": {
                "id": "m1",
                "model": "m",
                "stop_reason": "tool_use",
                "usage": usage,
                "content": calls,
            },
        },
        {
            "stream": True,
            "anthropic": {
                "id": "m2",
                "model": "m",
                "stop_reason": "end_turn",
                "usage": usage,
                "content": [{"type": "text", "text": "done"}],
            },
        },
    ]


def timed_run(session, server):
    server.script(replies())
    started = time.perf_counter()
    result = session.send("read it many times", history=[])
    elapsed = time.perf_counter() - started
    assert result.tool_calls_count == CALLS, result.tool_calls_count
    return elapsed


def main():
    seen = []
    with Server() as server, tempfile.TemporaryDirectory(prefix="kelvra-bench-hooks-") as workspace:
        with open(os.path.join(workspace, "small.txt"), "w") as f:
            f.write("a small file\n")
        session = kelvra_code.Agent.create(server.config).session(workspace, permissive=True)
        plain, hooked = [], []
        for _ in range(ROUNDS):
            plain.append(timed_run(session, server))
            session.register_hook(
                "look", "pre_tool_use", handler=lambda event: seen.append(event["payload"]["tool"])
            )
            hooked.append(timed_run(session, server))
            session.unregister_hook("look")
        plain, hooked = min(plain), min(hooked)
    assert len(seen) == ROUNDS * CALLS
    print(f"run without hook: {plain * 1e6 / CALLS:9.1f} us/call")
    print(f"run with hook:    {hooked * 1e6 / CALLS:9.1f} us/call")
    print(f"value: {max(hooked - plain, 0.0) * 1e6 / CALLS:.1f} us/call")


if __name__ == "__main__":
    main()
