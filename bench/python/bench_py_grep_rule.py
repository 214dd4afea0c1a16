#!/usr/bin/env python3
"""A grep through the model under a path rule, beside the same grep in a permissive session.

A workspace of folders of 100 small text files each (50,000 and 200,000 files in all, a `.env`
file in every tenth folder) is searched by a send whose model calls `grep` over the whole
workspace once and then answers, against the scripted provider server on 127.0.0.1: in a session
of an agent type whose rules allow grep and deny "Read(**/.env)", and in a permissive session.
The two sides run in turn, rounds after a warm-up; each figure is the median over the rounds.

Run from the repository root after `make build` (KELVRA_BUILD_DIR names another build tree;
KELVRA_BENCH_GREP_SIZES="50000,200000" sets the tree sizes). One row per tree size. Last line:
`ratio: R`, the largest rule-over-permissive of the sizes.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import Server, anthropic_reply  # noqa: E402

import kelvra_code  # noqa: E402

SIZES = tuple(int(n) for n in os.environ.get("KELVRA_BENCH_GREP_SIZES", "50000,200000").split(","))
PER_FOLDER = 100
ROUNDS = 5
GUARD = (
    "---\nname: guarded\ndescription: Searches, never the environment files\n"
    "permissions:\n  allow: [read, grep, glob, ls]\n"
    '  deny: ["Read(**/.env)"]\n---\nYou are careful.\n'
)


def make_tree(root, files):
    for folder in range(files // PER_FOLDER):
        path = os.path.join(root, f"d{folder // 100:03d}", f"f{folder % 100:02d}")
        os.makedirs(path)
        for i in range(PER_FOLDER):
            name = ".env" if i == 0 and folder % 10 == 0 else f"file_{i}.txt"
            with open(os.path.join(path, name), "w") as f:
                f.write(f"line one of {i}\nthe module layout\nTOKEN_{folder}_{i}\n")


def replies():
    call = {"type": "tool_use", "id": "toolu_1", "name": "grep"}
    call["input"] = {"pattern": "NEEDLE_NOT_THERE", "path": "."}
    text = {"type": "text", "text": "Searching."}
    return [
        anthropic_reply([text, call], "tool_use", 100, 10),
        anthropic_reply([{"type": "text", "text": "Searched."}], "end_turn", 100, 10),
    ]


def timed_send(server, session):
    server.script(replies())
    started = time.perf_counter()
    result = session.send("search the tree")
    elapsed = time.perf_counter() - started
    if result.text != "Searched." or result.tool_calls_count != 1:
        raise SystemExit(f"unexpected result: {result.text!r}")
    return elapsed


def main():
    with Server(keep_bodies=False) as server, tempfile.TemporaryDirectory() as scratch:
        agents = os.path.join(scratch, "agents")
        os.makedirs(agents)
        with open(os.path.join(agents, "guarded.md"), "w") as f:
            f.write(GUARD)
        agent = kelvra_code.Agent.create(server.config)
        worst = 0.0
        for size in SIZES:
            workspace = os.path.join(scratch, f"ws{size}")
            make_tree(workspace, size)
            ruled = agent.session_for_agent(workspace, "guarded", agent_dirs=[agents])
            permissive = agent.session(workspace, permissive=True)
            rule_s, open_s = [], []
            for round_no in range(ROUNDS + 1):
                rule = timed_send(server, ruled)
                free = timed_send(server, permissive)
                if round_no > 0:  # the first round warms the file cache
                    rule_s.append(rule)
                    open_s.append(free)
            rule = statistics.median(rule_s)
            free = statistics.median(open_s)
            worst = max(worst, rule / free)
            print(
                f"{size:7} files  under Read(**/.env) {rule * 1e3:8.1f} ms  permissive "
                f"{free * 1e3:8.1f} ms  rule/permissive {rule / free:5.2f}"
            )
            del ruled, permissive
        print(f"ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
