#!/usr/bin/env python3
"""Memory of a host that works for a while: resident memory at equal load over a soak, and what
stays once every session is gone.

A host keeps LIVE sessions against the scripted provider server on 127.0.0.1 and works them in
turn: each step replaces the oldest session by a new one and sends it a prompt that runs one
`read` and one `bash` call before its answer. Every REPORT_S seconds it prints the resident set
(VmRSS) beside the allocator's own figures (glibc mallinfo2: bytes in use, bytes free inside its
arenas, bytes in mapped blocks; malloc_info: how many arenas it made) and the process's threads. At the end it drops every session and
prints the same again, then once more after malloc_trim(0) hands the free pages of every arena
back to the system: the difference is memory the allocator keeps for reuse, not memory the
engine holds.

The soak lasts SOAK_S seconds (KELVRA_SOAK_S in the environment; 120 by default). Run from the
repository root after `make build`. Last line: `value: V MiB/min`, the growth of the resident
set per minute between the first and the last report at equal load.
"""

import ctypes
import gc
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import Server, anthropic_reply, libc  # noqa: E402

import kelvra_code  # noqa: E402

LIVE = 7
SOAK_S = float(os.environ.get("KELVRA_SOAK_S", "120"))
REPORT_S = max(SOAK_S / 8, 5)
BATCH = 50  # steps scripted at a time


libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def arenas():
    """How many arenas (heaps) the allocator has made, from its malloc_info report."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".xml") as out:
        f = libc.fopen(out.name.encode(), b"w")
        libc.malloc_info(0, f)
        libc.fclose(f)
        return out.read().count("<heap nr=")


def report(label):
    info = libc.mallinfo2()
    mib = 1024 * 1024
    rss = status("VmRSS") / 1024
    print(
        f"{label:>12}: rss {rss:7.1f} MiB  in use {info.uordblks / mib:6.1f} MiB"
        f"  free in arenas {info.fordblks / mib:6.1f} MiB  mapped {info.hblkhd / mib:5.1f} MiB"
        f"  arenas {arenas()}  threads {status('Threads')}",
        flush=True,
    )
    return rss


def step_replies(n):
    read = {"type": "tool_use", "id": f"r{n}", "name": "read", "input": {"file_path": "notes.txt"}}
    bash = {"type": "tool_use", "id": f"b{n}", "name": "bash", "input": {"command": "echo hi"}}
    answer = {"type": "text", "text": f"Step {n}: the notes are read and the shell answered."}
    return [
        anthropic_reply([read], "tool_use", 100, 10),
        anthropic_reply([bash], "tool_use", 100, 10),
        anthropic_reply([answer], "end_turn", 100, 10),
    ]


def main():
    with Server() as server, tempfile.TemporaryDirectory(prefix="kelvra-soak-") as tmp:
        with open(os.path.join(tmp, "notes.txt"), "w") as f:
            for i in range(400):
                f.write(f"line {i:03d}: what each part of the module owns and how it is tested.\n")
        agent = kelvra_code.Agent.create(server.config)
        sessions = []
        start = time.monotonic()
        next_report = start
        reports = []
        step = 0
        while time.monotonic() - start < SOAK_S:
            if step % BATCH == 0:
                replies = []
                for n in range(step, step + BATCH):
                    replies.extend(step_replies(n))
                server.script(replies)
            if len(sessions) == LIVE:
                sessions.pop(0)
            session = agent.session(tmp, permissive=True)
            session.send(f"step {step}")
            sessions.append(session)
            step += 1
            if time.monotonic() >= next_report:
                minutes = (time.monotonic() - start) / 60
                reports.append((minutes, report(f"{minutes:5.1f} min")))
                next_report += REPORT_S
        print(f"{step} steps in {time.monotonic() - start:.0f} s with {LIVE} live sessions")
        minutes = (time.monotonic() - start) / 60
        reports.append((minutes, report(f"{minutes:5.1f} min")))
        sessions.clear()
        gc.collect()
        time.sleep(1)
        report("all dropped")
        libc.malloc_trim(0)
        report("after trim")
    (m0, r0), (m1, r1) = reports[1] if len(reports) > 2 else reports[0], reports[-1]
    growth = (r1 - r0) / (m1 - m0) if m1 > m0 else 0.0
    print(f"value: {growth:.3f} MiB/min")


if __name__ == "__main__":
    main()
