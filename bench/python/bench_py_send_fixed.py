#!/usr/bin/env python3
"""What a send costs beside its model calls.

A permissive session on a workspace of a few small files sends prompts with a history of 10
messages given each time, against the scripted provider server on 127.0.0.1, two ways: a send of
one model call (the model answers at once) and a send of 20 model calls (19 turns calling `ls`,
then the answer). Rounds alternate between the two (20 sends of one call, then 3 sends of 20
calls), and each figure is the median over the rounds of a round's time per send, so that both see
the machine in the same moments.

A send is taken as a fixed cost F plus a cost c per model call: c is the difference between the
two sends divided by the 19 calls the longer one adds, and F is the send of one call less c.
Run from the repository root after `make build` (KELVRA_BUILD_DIR names another build tree).
Last line: `ratio: R`, F over c: what a send costs before it calls the model, counted in model
calls.
"""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import (  # noqa: E402
    Server,
    anthropic_reply,
    batched_answer,
    seconds_per_send,
    text_history,
)

import kelvra_code  # noqa: E402

HISTORY = 10
LONG_CALLS = 20
ROUNDS = 15
SHORT_SENDS = 20  # sends of one model call per round
LONG_SENDS = 3  # sends of LONG_CALLS model calls per round


def tool_turn(i):
    call = {"type": "tool_use", "id": f"toolu_{i}", "name": "ls", "input": {"path": "."}}
    text = {"type": "text", "text": "Looking once more."}
    reply = anthropic_reply([text, call], "tool_use", 100, 10)
    reply["batch_bytes"] = 65536
    return reply


def per_send(server, session, messages, calls, sends):
    """Seconds per send of `calls` model calls, over `sends` sends."""
    replies = []
    for s in range(sends):
        replies.extend(tool_turn(s * calls + t) for t in range(calls - 1))
        replies.append(batched_answer(s))
    server.script(replies)
    return seconds_per_send(session, messages, sends)


def main():
    messages = text_history(HISTORY)
    with (
        Server(keep_bodies=False) as server,
        tempfile.TemporaryDirectory(prefix="kelvra-bench-send-fixed-") as workspace,
    ):
        for n in range(5):
            with open(os.path.join(workspace, f"f{n}.txt"), "w") as f:
                f.write("x\n")
        session = kelvra_code.Agent.create(server.config).session(workspace, permissive=True)
        short, long = [], []
        for round_no in range(ROUNDS + 1):
            one = per_send(server, session, messages, 1, SHORT_SENDS)
            many = per_send(server, session, messages, LONG_CALLS, LONG_SENDS)
            if round_no > 0:  # the first round warms up
                short.append(one)
                long.append(many)
    t1 = statistics.median(short)
    tn = statistics.median(long)
    per_call = (tn - t1) / (LONG_CALLS - 1)
    fixed = t1 - per_call
    print(f"send of 1 model call:          {t1 * 1e3:8.3f} ms (median of {ROUNDS} rounds)")
    print(f"send of {LONG_CALLS} model calls:        {tn * 1e3:8.3f} ms")
    print(f"per model call (c):            {per_call * 1e3:8.3f} ms")
    print(f"fixed cost of a send (F):      {fixed * 1e3:8.3f} ms")
    print(f"ratio: {fixed / per_call:.2f}")


if __name__ == "__main__":
    main()
