#!/usr/bin/env python3
"""Peak resident memory of `read` and `grep` on a file of one 1 GiB line.

In a fresh interpreter, a session's direct read and grep calls run on a sparse file (no disk
used) holding "needle " and then NUL bytes to 1 GiB, all one line. For each it prints the
resident set just before the call, the peak (VmHWM, reset before each call) and the growth
between them, and the time taken. Run from the repository root after `make build`. Last line:
`value: V MiB`, the larger of the two growths.
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.abspath(os.path.join(HERE, "..", "..", "build", "python"))
SIZE = 1 << 30

CHILD = r"""
import json, sys, time
import kelvra_code

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

config = 'default_model = "anthropic/m"\nproviders {\n  name = "anthropic"\n  api_key = "k"\n  base_url = "http://127.0.0.1:9/v1"\n  models { id = "m" }\n}\n'
session = kelvra_code.Agent.create(config).session(sys.argv[1])
out = {}
for name, call in [("read", lambda: session.read_file("one-line.txt")),
                   ("grep", lambda: session.grep("needle"))]:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    started = time.monotonic()
    text = call()
    seconds = time.monotonic() - started
    out[name] = {"before_kib": before, "peak_kib": status_kib("VmHWM"), "seconds": seconds,
                 "answer_bytes": len(text.encode())}
print(json.dumps(out))
"""


def main():
    with tempfile.TemporaryDirectory() as ws:
        path = os.path.join(ws, "one-line.txt")
        with open(path, "wb") as f:
            f.write(b"needle ")
            f.truncate(SIZE)
        env = dict(os.environ)
        env["PYTHONPATH"] = MODULE + os.pathsep + env.get("PYTHONPATH", "")
        done = subprocess.run(
            [sys.executable, "-c", CHILD, ws], capture_output=True, text=True, env=env, check=True
        )
    results = json.loads(done.stdout.strip().splitlines()[-1])
    growth = 0.0
    for name, r in results.items():
        grew = (r["peak_kib"] - r["before_kib"]) / 1024
        growth = max(growth, grew)
        print(
            f"{name}: resident before {r['before_kib'] / 1024:.1f} MiB, peak "
            f"{r['peak_kib'] / 1024:.1f} MiB, growth {grew:.1f} MiB, {r['seconds']:.2f} s, "
            f"answer {r['answer_bytes']} bytes"
        )
    print(f"value: {growth:.1f} MiB")


if __name__ == "__main__":
    main()
