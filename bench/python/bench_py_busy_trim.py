#!/usr/bin/env python3
"""Memory given back while the host stays busy: a host builds SESSIONS sessions against the
scripted provider server on 127.0.0.1 and sends each SENDS prompts, then drops all but KEEP of
them while 4 threads go on sending to those KEEP. For WATCH_S seconds after the drop it prints,
every second, the resident set (VmRSS) beside what it needs: the allocator's bytes in use (glibc
mallinfo2: in use plus mapped blocks) plus the resident memory that is not the allocator's (the
interpreter, the module and the libraries: the resident set before the first session less what
the allocator then had in use). A host that kept the pages its dropped sessions freed stays far
above it for as long as the traffic lasts.

Run from the repository root after `make build`. Last line: `ratio: R`, the resident set over
what the host needs, WATCH_S seconds after the drop (1 would be an allocator that keeps no free
page resident).
"""

import gc
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import Server, anthropic_reply, libc  # noqa: E402

import kelvra_code  # noqa: E402

SESSIONS = 2000
SENDS = 5
KEEP = 100
WATCH_S = 10
# Threads that build and use the sessions: each thread's allocations land where the allocator puts
# that thread's (BUILDERS=64 in the environment for a host with many threads).
BUILDERS = int(os.environ.get("BUILDERS", "8"))
SENDERS = 4
ANSWER = "The part of the module this answer describes, and how it is tested. " * 8
TRAFFIC_REPLIES = 16_000  # the server takes a script of many more slowly


MIB = 1024 * 1024


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def main():
    with Server(keep_bodies=False) as server, tempfile.TemporaryDirectory() as ws:
        reply = anthropic_reply([{"type": "text", "text": ANSWER}])
        server.script([reply] * (SESSIONS * SENDS))
        agent = kelvra_code.Agent.create(server.config)
        outside = rss() - in_use()  # resident, but not the allocator's
        sessions = [None] * SESSIONS

        def build(first):
            for i in range(first, SESSIONS, BUILDERS):
                session = agent.session(ws)
                for n in range(SENDS):
                    session.send(f"prompt {n}")
                sessions[i] = session

        started = time.monotonic()
        builders = [threading.Thread(target=build, args=(b,)) for b in range(BUILDERS)]
        for t in builders:
            t.start()
        for t in builders:
            t.join()
        built = rss()
        print(
            f"{SESSIONS} sessions x {SENDS} sends in {time.monotonic() - started:.1f} s: "
            f"rss {built / MIB:.1f} MiB, in use {in_use() / MIB:.1f} MiB",
            flush=True,
        )
        # The traffic's replies (more than it sends on a common machine).
        server.script([reply] * TRAFFIC_REPLIES)
        kept = sessions[:KEEP]
        stop = threading.Event()
        sent = [0] * SENDERS

        def traffic(k):
            n = 0
            while not stop.is_set():
                try:
                    kept[(k + n * SENDERS) % KEEP].send("more")
                except RuntimeError:
                    break  # the script ran out, which the count of sends shows
                n += 1
            sent[k] = n

        senders = [threading.Thread(target=traffic, args=(k,)) for k in range(SENDERS)]
        for t in senders:
            t.start()
        del sessions[KEEP:]
        gc.collect()
        dropped = time.monotonic()
        ratio = 0.0
        for second in range(1, WATCH_S + 1):
            time.sleep(max(0.0, dropped + second - time.monotonic()))
            resident = rss()
            needed = in_use() + outside
            if needed <= 0:
                raise SystemExit("the allocator reports nothing in use: nothing to divide by")
            ratio = resident / needed
            print(
                f"{second:>3} s after the drop: rss {resident / MIB:7.1f} MiB, needed "
                f"{needed / MIB:7.1f} MiB, ratio {ratio:.2f}",
                flush=True,
            )
        stop.set()
        for t in senders:
            t.join()
        if sum(sent) == 0:
            raise SystemExit("no send ran during the watch: the host was not busy")
        print(f"{sum(sent)} sends to the {KEEP} kept sessions during the watch")
    print(f"ratio: {ratio:.3f}")


if __name__ == "__main__":
    main()
