"""A session holds no descriptor while none of its commands has left a process running: a host
keeps more sessions that have each run a bash command than the common limit of 1,024 open files
would allow one descriptor each, and every one of them still runs its next command."""

import json
import os

from helpers import run_python
from scripted import provider  # noqa: F401  (the fixture)

SESSIONS = 1200

HOST = r"""
import json, os, resource, sys, time
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, {tests!r})
from scripted import config_text
import kelvra_code

resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


def fds():
    return len(os.listdir("/proc/self/fd"))


def threads():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


agent = kelvra_code.Agent.create(config_text({url!r}))
before = {{"fds": fds(), "threads": threads()}}
started = time.monotonic()
sessions = [agent.session({ws!r}, permissive=True) for _ in range({count})]
opened = time.monotonic()
with ThreadPoolExecutor(8) as pool:
    first = list(pool.map(lambda s: s.bash("echo ran"), sessions))
ran = time.monotonic()
# What the finished commands held is let go as their ends are seen: a moment, not a fixed wait.
settle = ran + 5
while fds() >= 100 and time.monotonic() < settle:
    time.sleep(0.01)
after = {{"fds": fds(), "threads": threads()}}
with ThreadPoolExecutor(8) as pool:
    second = list(pool.map(lambda s: s.bash("echo again"), sessions[: len(sessions) // 2]))
print(json.dumps({{
    "before": before,
    "after": after,
    "first_ok": sum(out == "ran\n" for out in first),
    "second_ok": sum(out == "again\n" for out in second),
    "bad": [out for out in first + second if out not in ("ran\n", "again\n")][:3],
    "open_s": round(opened - started, 2),
    "bash_s": round(ran - opened, 2),
}}))
"""


def test_sessions_that_ran_a_command_hold_no_descriptor(provider, tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    code = HOST.format(
        tests=os.path.dirname(__file__), url=provider.url, ws=str(ws), count=SESSIONS
    )
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    print(report)
    assert report["first_ok"] == SESSIONS, report
    assert report["second_ok"] == SESSIONS // 2, report
    assert report["after"]["fds"] < 100, report
