"""Nothing the engine starts outlives its owner: a command whose processes leave its group
(setsid), ignore the hang-up (nohup), double-fork or ignore SIGTERM is ended whole when the host
process is killed, when the interpreter exits, and when the session or the agent is dropped."""

import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from helpers import MODULE_DIR
from scripted import provider, tool_reply, text_reply  # noqa: F401  (the fixture)

PAYLOAD = r"""
setsid bash -c 'exec -a {m}-setsid sleep 300' </dev/null >/dev/null 2>&1 &
nohup bash -c 'exec -a {m}-nohup sleep 300' </dev/null >/dev/null 2>&1 &
( ( exec -a {m}-double sleep 300 ) </dev/null >/dev/null 2>&1 & ) &
bash -c "trap '' TERM HUP; exec -a {m}-trap sleep 300" </dev/null >/dev/null 2>&1 &
disown -a
touch {started}
exec -a {m}-main sleep 300
"""

HOST = r"""
import gc, os, sys, threading, time
sys.path.insert(0, {tests!r})
from scripted import config_text
import kelvra_code

agent = kelvra_code.Agent.create(config_text({url!r}))
session = agent.session({ws!r}, permissive=True)
how = {how!r}
if how in ("host killed", "interpreter exit"):
    threading.Thread(target=lambda: session.bash({payload!r}), daemon=True).start()
else:
    stream = session.stream("run it")
    next(iter(stream))
while not os.path.exists({started!r}):
    time.sleep(0.01)
print("STARTED", flush=True)
sys.stdin.readline()  # the test has seen every process of the command
if how == "interpreter exit":
    sys.exit(0)
if how == "session dropped":
    del stream, session
elif how == "agent dropped":
    del stream, session, agent
gc.collect()
print("DROPPED", flush=True)
time.sleep(300)
"""


def marked(marker, host):
    """The processes whose command line holds the marker (pgrep reads the process table), but for
    the host, whose own command line holds the payload."""
    found = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True)
    return [pid for pid in found.stdout.split() if int(pid) != host.pid]


@pytest.mark.parametrize(
    "how", ["host killed", "interpreter exit", "session dropped", "agent dropped"]
)
def test_no_process_of_a_command_outlives_its_owner(provider, tmp_path, how):
    ws = tmp_path / "ws"
    ws.mkdir()
    marker = f"kelvra-mark-{uuid.uuid4().hex[:12]}"
    started = str(tmp_path / "started")
    payload = PAYLOAD.format(m=marker, started=started)
    provider.script([tool_reply("bash", {"command": payload}), text_reply("done")])
    code = HOST.format(
        tests=os.path.dirname(__file__),
        url=provider.url,
        ws=str(ws),
        how=how,
        payload=payload,
        started=started,
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    host = subprocess.Popen(
        [sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert host.stdout.readline().strip() == "STARTED"
        deadline = time.monotonic() + 20
        while len(marked(marker, host)) < 5:
            assert time.monotonic() < deadline, marked(marker, host)
            time.sleep(0.05)
        host.stdin.write("go\n")
        host.stdin.flush()
        if how == "host killed":
            host.send_signal(signal.SIGKILL)
        elif how == "interpreter exit":
            assert host.wait(timeout=30) == 0
        else:
            assert host.stdout.readline().strip() == "DROPPED"
        deadline = time.monotonic() + 20
        while marked(marker, host):
            assert time.monotonic() < deadline, f"left running: {marked(marker, host)}"
            time.sleep(0.05)
    finally:
        host.kill()
        host.wait()
        for pid in marked(marker, host):
            os.kill(int(pid), signal.SIGKILL)
