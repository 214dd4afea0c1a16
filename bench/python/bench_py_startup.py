#!/usr/bin/env python3
"""Startup: time from interpreter start to a first opened session (import kelvra_code,
Agent.create from inline HCL, Agent.session), beside a bare `python3 -c pass`, the two timed in
turn in one loop of fresh processes (which of a pair goes first alternates), so that both see the
machine as it is in the same moments. The figure is the median of the differences within the
pairs, which a machine whose speed drifts moves less than a difference of two medians.

Run from the repository root after `make build` (the module of build/python is used when it
exists, else the installed one). Last line: `value: N ms`, the startup minus the bare
interpreter (median of the pairs).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_MODULE = os.path.join(
    os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build")), "python"
)
RUNS = 20

CONFIG = """
default_model = "anthropic/m"
providers {
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "http://127.0.0.1:9/v1"
  models { id = "m" }
}
"""


def open_session_code(workspace):
    return (
        "import kelvra_code\n"
        f"agent = kelvra_code.Agent.create({CONFIG!r})\n"
        f"agent.session({workspace!r})\n"
    )


def environment():
    env = dict(os.environ)
    if os.path.isdir(BUILD_MODULE):
        env["PYTHONPATH"] = BUILD_MODULE + os.pathsep + env.get("PYTHONPATH", "")
    return env


def timed(code, env, cwd):
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True, env=env, cwd=cwd)
    return time.perf_counter() - started


def main():
    env = environment()
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-startup-") as workspace:
        code = open_session_code(workspace)
        timed(code, env, workspace)  # warm the file cache once
        bare, startup = [], []
        for i in range(RUNS):
            if i % 2:
                startup.append(timed(code, env, workspace))
                bare.append(timed("pass", env, workspace))
            else:
                bare.append(timed("pass", env, workspace))
                startup.append(timed(code, env, workspace))
    bare_ms = statistics.median(bare) * 1000
    startup_ms = statistics.median(startup) * 1000
    added_ms = statistics.median(s - b for s, b in zip(startup, bare)) * 1000
    print(f"python3 -c pass:        {bare_ms:8.1f} ms (median of {RUNS})")
    print(f"import + create + open: {startup_ms:8.1f} ms (median of {RUNS})")
    print(f"added, within pairs:    {added_ms:8.1f} ms (median of {RUNS})")
    print(f"value: {added_ms:.1f} ms")


if __name__ == "__main__":
    main()
