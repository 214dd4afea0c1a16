#!/usr/bin/env python3
"""Time per model call of Session.send from a long history.

Each send starts from the same 1,000-message history and runs 40 tool turns (the model calls `ls`
each time) and a closing answer, against the scripted provider server on 127.0.0.1: 41 model calls,
each request carrying the whole conversation so far. The server drops the bodies it is sent instead
of keeping all 330 of them, so that its own memory is not what is measured, and writes each reply's
events together rather than one write per event. The first send warms up; the next seven are timed,
and the figure is the median time per model call, with the minor page faults per call beside it.
Run from the repository root after `make build`.
Last line: `value: V ms`.
"""

import os
import resource
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import Server, anthropic_reply  # noqa: E402

import kelvra_code  # noqa: E402

HISTORY = 1000
TOOL_TURNS = 40
SENDS = 7


def history():
    """User and assistant text messages of about 170 characters each."""
    filler = "x" * 160
    return [
        {
            "role": "assistant" if i % 2 else "user",
            "content": [{"type": "text", "text": f"message {i} {filler}"}],
        }
        for i in range(HISTORY)
    ]


def replies():
    """TOOL_TURNS calls of `ls`, then the answer."""
    out = [
        anthropic_reply(
            [
                {"type": "text", "text": "Calling the tool once more."},
                {"type": "tool_use", "id": f"toolu_{i}", "name": "ls", "input": {"path": "."}},
            ],
            stop_reason="tool_use",
            input_tokens=100,
            output_tokens=10,
        )
        for i in range(TOOL_TURNS)
    ]
    out.append(
        anthropic_reply(
            [{"type": "text", "text": "All steps are done."}], input_tokens=100, output_tokens=10
        )
    )
    for reply in out:
        # Its events written together: a write per event would measure this machine's wake-ups of
        # the engine for each of the twenty, not the engine.
        reply["batch_bytes"] = 65536
    return out


def main():
    messages = history()
    calls = TOOL_TURNS + 1
    per_call, faults = [], []
    with (
        Server(keep_bodies=False) as server,
        tempfile.TemporaryDirectory(prefix="bench-turn-history-") as ws,
    ):
        for n in range(5):
            with open(os.path.join(ws, f"f{n}.txt"), "w") as f:
                f.write("x\n")
        session = kelvra_code.Agent.create(server.config).session(ws)
        for round_no in range(SENDS + 1):
            server.script(replies())
            faults_before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            started = time.perf_counter()
            session.send("run the steps", history=messages)
            took = time.perf_counter() - started
            faults_after = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            if round_no == 0:
                continue  # warms up
            per_call.append(took / calls)
            faults.append((faults_after - faults_before) / calls)
    per_call.sort()
    faults.sort()
    median_ms = per_call[len(per_call) // 2] * 1e3
    print(f"history {HISTORY} messages, {calls} model calls per send, {SENDS} sends")
    print(f"per model call: median {median_ms:.3f} ms, fastest {per_call[0] * 1e3:.3f} ms")
    print(f"minor page faults per model call: median {faults[len(faults) // 2]:.1f}")
    print(f"value: {median_ms:.3f} ms")


if __name__ == "__main__":
    main()
