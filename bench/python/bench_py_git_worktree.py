#!/usr/bin/env python3
"""What a git_worktree call costs: status, list, and create followed by a forced remove.

Each is called directly on a session (`Session.tool`, no model) in a repository of small files
committed with a `.gitattributes`, for every tree size; each figure is the median over the
rounds after a warm-up, in milliseconds per call. The calls run git, so the figures are
mostly git's own starts and work: a change in how many runs a call makes shows here.

Run from the repository root after `make build` (KELVRA_BENCH_GIT_SIZES="200,5000" sets the
tree sizes, KELVRA_BENCH_GIT_ROUNDS the rounds). One row per size and call. Last line:
`calls: N`, the calls timed.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import kelvra_code

SIZES = tuple(int(n) for n in os.environ.get("KELVRA_BENCH_GIT_SIZES", "200,5000").split(","))
ROUNDS = int(os.environ.get("KELVRA_BENCH_GIT_ROUNDS", "21"))
ENV = dict(
    os.environ,
    GIT_AUTHOR_NAME="b",
    GIT_AUTHOR_EMAIL="b@example.invalid",
    GIT_COMMITTER_NAME="b",
    GIT_COMMITTER_EMAIL="b@example.invalid",
)


def git(cwd, *args):
    subprocess.run(["git", *args], cwd=cwd, env=ENV, check=True, capture_output=True)


def make_repo(root, files):
    os.makedirs(root)
    git(root, "init", "-q", "-b", "main", ".")
    for i in range(files):
        folder = os.path.join(root, f"d{i // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i % 100:02d}.txt"), "w") as f:
            f.write(f"line {i}\n")
    with open(os.path.join(root, ".gitattributes"), "w") as f:
        f.write("*.bin binary\n")
    git(root, "add", ".")
    git(root, "commit", "-q", "-m", "first")
    # One change, so that status has something to report.
    with open(os.path.join(root, "d000", "f00.txt"), "a") as f:
        f.write("more\n")


def timed(session, args):
    started = time.perf_counter()
    result = session.tool("git_worktree", args)
    elapsed = time.perf_counter() - started
    if result.exit_code != 0:
        raise SystemExit(f"git_worktree {args} failed: {result.output}")
    return elapsed


def main():
    calls = 0
    with tempfile.TemporaryDirectory() as scratch:
        # No request is made: the provider is never reached.
        agent = kelvra_code.Agent.create(
            'default_model = "anthropic/m"\n'
            'providers {\n  name = "anthropic"\n  api_key = "sk-bench"\n'
            '  base_url = "http://127.0.0.1:9/v1"\n  models { id = "m" }\n}\n'
        )
        for size in SIZES:
            repo = os.path.join(scratch, f"repo{size}")
            make_repo(repo, size)
            session = agent.session(repo, permissive=True)
            times = {"status": [], "list": [], "create+remove": []}
            for n in range(ROUNDS + 1):
                s = timed(session, {"command": "status"})
                li = timed(session, {"command": "list"})
                wt = os.path.join(scratch, f"wt{size}-{n}")
                c = timed(session, {"command": "create", "branch": f"b{size}-{n}", "path": wt})
                c += timed(session, {"command": "remove", "path": wt, "force": True})
                calls += 4
                if n == 0:
                    continue  # warm-up
                times["status"].append(s)
                times["list"].append(li)
                times["create+remove"].append(c)
            for name, values in times.items():
                if len(values) != ROUNDS:
                    raise SystemExit(f"{name}: {len(values)} rounds timed, not {ROUNDS}")
                ms = statistics.median(values) * 1000
                print(f"files={size:6d} {name:14s} {ms:8.2f} ms")
    print(f"calls: {calls}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
