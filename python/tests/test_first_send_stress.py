"""Many fresh interpreters, each making its first send at once against one local provider, on a
machine they load themselves: every first send must give its reply, none may end early."""

import os
import subprocess
import sys
import time

from helpers import MODULE_DIR
from scripted import start_provider, stop_provider, text_reply

PROCESSES = 48
AT_ONCE = 16

CHILD = """
import sys, kelvra_code
agent = kelvra_code.Agent.create(sys.argv[1])
session = agent.session(sys.argv[2], permissive=True)
print(session.send("first words").text)
"""


def test_first_sends_of_fresh_processes_all_finish(tmp_path):
    provider = start_provider([text_reply(f"reply {n}", delay_ms=n % 5) for n in range(PROCESSES)])
    try:
        environment = dict(os.environ)
        environment["PYTHONPATH"] = MODULE_DIR + os.pathsep + environment.get("PYTHONPATH", "")
        failures, replies = [], []
        deadline = time.monotonic() + 600
        waiting = list(range(PROCESSES))
        running = []
        while (waiting or running) and time.monotonic() < deadline:
            while waiting and len(running) < AT_ONCE:
                n = waiting.pop()
                workspace = tmp_path / f"ws{n}"
                workspace.mkdir()
                running.append(
                    subprocess.Popen(
                        [sys.executable, "-c", CHILD, provider.config(), str(workspace)],
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        text=True,
                        env=environment,
                    )
                )
            proc = running.pop(0)
            out, err = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
            if proc.returncode != 0:
                failures.append(err.strip().splitlines()[-1:] or [f"exit {proc.returncode}"])
            else:
                replies.append(out.strip())
        assert not waiting and not running, "the processes did not finish in time"
        assert failures == []
        assert sorted(replies) == sorted(f"reply {n}" for n in range(PROCESSES))
    finally:
        stop_provider(provider)
