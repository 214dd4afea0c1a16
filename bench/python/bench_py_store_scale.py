#!/usr/bin/env python3
"""Opening and resuming sessions with a FileSessionStore whose folder holds 10 saved sessions,
beside the same with 100,000 saved sessions, in one run.

Each folder holds one session saved by the engine and copies of its file under other ids (as
many saved sessions as the folder is to hold), written directly. Then, alternating between the
two folders, ROUNDS times each: a session opened with `options.session_store =
FileSessionStore(dir)` (a new store each time, as a host opening a session per request does),
and the saved session resumed from a new store on the folder. The first opening of each folder
in the process sweeps it for stale save temporaries once; that warm-up is not timed.

Run from the repository root after `make build`. Last line: `ratio: R`, the 100,000-session
folder's open plus resume time over the 10-session folder's (medians): 1.0 when the number of
saved sessions costs nothing.
"""

import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from scripted_provider import Server, anthropic_reply, timed  # noqa: E402

import kelvra_code  # noqa: E402

SIZES = (10, 100_000)
ROUNDS = 200
SESSION_ID = "bench-saved"


def fill(store_dir, template, count):
    """Copies of the saved session under other ids, until the folder holds `count` sessions."""
    with open(template, "rb") as f:
        body = f.read()
    marker = f'"{SESSION_ID}"'.encode()
    for i in range(count - 1):
        sid = f"other-{i:06d}"
        with open(os.path.join(store_dir, sid + ".json"), "wb") as f:
            f.write(body.replace(marker, f'"{sid}"'.encode(), 1))


def main():
    with Server() as server, tempfile.TemporaryDirectory(prefix="kelvra-bench-scale-") as tmp:
        workspace = os.path.join(tmp, "workspace")
        os.makedirs(workspace)
        agent = kelvra_code.Agent.create(server.config)
        dirs = {}
        for size in SIZES:
            store_dir = os.path.join(tmp, f"sessions-{size}")
            os.makedirs(store_dir)
            server.script([anthropic_reply([{"type": "text", "text": "saved"}])])
            options = kelvra_code.SessionOptions()
            options.session_store = kelvra_code.FileSessionStore(store_dir)
            options.session_id = SESSION_ID
            session = agent.session(workspace, options)
            session.send("remember this")
            session.save()
            fill(store_dir, os.path.join(store_dir, SESSION_ID + ".json"), size)
            dirs[size] = store_dir

        def open_one(store_dir):
            options = kelvra_code.SessionOptions()
            options.session_store = kelvra_code.FileSessionStore(store_dir)
            agent.session(workspace, options)

        def resume_one(store_dir):
            options = kelvra_code.SessionOptions()
            options.session_store = kelvra_code.FileSessionStore(store_dir)
            agent.resume_session(SESSION_ID, options)

        for store_dir in dirs.values():  # the once-per-process sweep of each folder
            open_one(store_dir)
        opened = {size: [] for size in SIZES}
        resumed = {size: [] for size in SIZES}
        for _ in range(ROUNDS):
            for size, store_dir in dirs.items():
                opened[size].append(timed(lambda: open_one(store_dir)))
                resumed[size].append(timed(lambda: resume_one(store_dir)))
        for store_dir in dirs.values():
            shutil.rmtree(store_dir)

    def ms(values):
        return statistics.median(values) * 1000

    for size in SIZES:
        print(
            f"{size:>7} saved sessions: open {ms(opened[size]):7.3f} ms"
            f"   resume {ms(resumed[size]):7.3f} ms"
        )
    print(f"medians of {ROUNDS} rounds, alternating")
    small, large = SIZES
    total = {s: ms(opened[s]) + ms(resumed[s]) for s in SIZES}
    print(f"ratio: {total[large] / total[small]:.3f}")


if __name__ == "__main__":
    main()
