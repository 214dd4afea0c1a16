"""Nothing the engine starts outlives its owner: a command whose processes leave its group
(setsid), ignore the hang-up (nohup), double-fork or ignore SIGTERM is ended whole when the host
process is killed, when the interpreter exits, and when the session or the agent is dropped. What
a command leaves running in the background serves the session's next commands until then."""

import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from helpers import MODULE_DIR, cgroup_folder, end_host, processes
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
    """The processes whose command line holds the marker, but for the host (a process or its
    pid), whose own command line holds the payload."""
    pid_of_host = host if isinstance(host, int) else host.pid
    return sorted(processes(marker.encode()) - {pid_of_host})


def start_host(code):
    """A fresh interpreter running `code`, which finds kelvra_code where the tests found it."""
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.Popen(
        [sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )


def end_host_and_expect_gone(host, how, marker):
    """Lets the host go on past its pause and end as `how` says; then nothing marked may stay."""
    end_host(host, how)
    deadline = time.monotonic() + 20
    while marked(marker, host):
        assert time.monotonic() < deadline, f"left running: {marked(marker, host)}"
        time.sleep(0.05)


def stop_host(host, marker):
    host.kill()
    host.wait()
    for pid in marked(marker, host):
        os.kill(int(pid), signal.SIGKILL)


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
    host = start_host(code)
    try:
        assert host.stdout.readline().strip() == "STARTED"
        deadline = time.monotonic() + 20
        while len(marked(marker, host)) < 5:
            assert time.monotonic() < deadline, marked(marker, host)
            time.sleep(0.05)
        end_host_and_expect_gone(host, how, marker)
    finally:
        stop_host(host, marker)


SERVER = r"""
import http.server, os, sys

class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"served from the background"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.HTTPServer(("127.0.0.1", 0), Hello)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
"""

# The server is left in the background with the command's own output (it logs each request
# there), as a model would start it. Its marker is read from a file, so that only the server's
# own command line holds it (not the shell's, nor its supervisor's).
START = (
    "python3 {server} {port_file} $(cat {marker_file}) & "
    "while [ ! -s {port_file} ]; do sleep 0.02; done; echo started"
)
REACH = (
    'python3 -c "import urllib.request; print(urllib.request.urlopen('
    "'http://127.0.0.1:' + open('{port_file}').read()).read().decode())\""
)

SERVER_HOST = r"""
import gc, os, sys, time
sys.path.insert(0, {tests!r})
from scripted import config_text
import kelvra_code

agent = kelvra_code.Agent.create(config_text({url!r}))
session = agent.session({ws!r}, permissive=True)
how, path = {how!r}, {path!r}
started = time.monotonic()
if path == "direct":
    first = session.tool("bash", {{"command": {start!r}}})
    print("FIRST", first.exit_code, repr(first.output), round(time.monotonic() - started, 2))
    second = session.tool("bash", {{"command": {reach!r}}})
    print("SECOND", second.exit_code, repr(second.output), flush=True)
else:
    result = session.send("start it, then use it")
    print("LOOP", repr(result.text), round(time.monotonic() - started, 2), flush=True)
print("STARTED", flush=True)
sys.stdin.readline()
if how == "interpreter exit":
    sys.exit(0)
if how == "session dropped":
    del session
elif how == "agent dropped":
    del session, agent
gc.collect()
print("DROPPED", flush=True)
time.sleep(300)
"""


@pytest.mark.parametrize(
    "how,path",
    [
        ("session dropped", "direct"),
        ("session dropped", "loop"),
        ("agent dropped", "direct"),
        ("interpreter exit", "direct"),
        ("host killed", "loop"),
    ],
)
def test_a_background_server_serves_the_next_command_and_ends_with_its_session(
    provider, tmp_path, how, path
):
    ws = tmp_path / "ws"
    ws.mkdir()
    (tmp_path / "server.py").write_text(SERVER)
    marker = f"kelvra-mark-{uuid.uuid4().hex[:12]}"
    (tmp_path / "marker").write_text(marker)
    port_file = str(tmp_path / "port")
    start = START.format(
        server=tmp_path / "server.py", port_file=port_file, marker_file=tmp_path / "marker"
    )
    reach = REACH.format(port_file=port_file)
    provider.script(
        [
            tool_reply("bash", {"command": start}),
            tool_reply("bash", {"command": reach}),
            text_reply("it answered"),
        ]
    )
    code = SERVER_HOST.format(
        tests=os.path.dirname(__file__),
        url=provider.url,
        ws=str(ws),
        how=how,
        path=path,
        start=start,
        reach=reach,
    )
    host = start_host(code)
    try:
        lines = []
        while not lines or lines[-1] != "STARTED":
            line = host.stdout.readline()
            assert line, lines
            lines.append(line.strip())
        if path == "direct":
            first, second = lines[0].split(" ", 2), lines[1]
            assert first[:2] == ["FIRST", "0"], lines
            # The call ended with the shell, not with its server: what the server writes later
            # is not the command's output.
            assert first[2].startswith("'started\\n'"), lines
            assert float(first[2].rsplit(" ", 1)[1]) < 10, lines
            assert second == "SECOND 0 'served from the background\\n'", lines
        else:
            assert lines[0].startswith("LOOP 'it answered'"), lines
            results = [
                m["content"][0]
                for m in (r["json"]["messages"][-1] for r in provider.requests()[1:])
            ]
            assert "started" in json.dumps(results[0]["content"]), results
            assert "served from the background" in json.dumps(results[1]["content"]), results
        assert len(marked(marker, host)) == 1
        end_host_and_expect_gone(host, how, marker)
    finally:
        stop_host(host, marker)


def wait_for_marked(pid, marker):
    deadline = time.monotonic() + 10
    while pid not in marked(marker, os.getpid()):
        assert time.monotonic() < deadline, (pid, marked(marker, os.getpid()))
        time.sleep(0.02)


def test_a_host_ends_a_sessions_background_processes_and_keeps_the_session(provider, tmp_path):
    import kelvra_code
    from scripted import config_text

    ws = tmp_path / "ws"
    ws.mkdir()
    marker = f"kelvra-mark-{uuid.uuid4().hex[:12]}"
    agent = kelvra_code.Agent.create(config_text(provider.url))
    session = agent.session(str(ws), permissive=True)
    start = f"bash -c 'exec -a {marker} sleep 300' </dev/null >/dev/null 2>&1 & echo $!"
    try:
        first = int(session.bash(start))
        # The sleep, and its supervisor, whose command line holds the command. The background
        # job may not have reached its exec yet when the command returns, so wait for it.
        wait_for_marked(first, marker)
        session.end_background_processes()
        deadline = time.monotonic() + 10
        while marked(marker, os.getpid()):
            assert time.monotonic() < deadline, marked(marker, os.getpid())
            time.sleep(0.02)
        # The session goes on, and its next command's background lives again until it ends.
        second = int(session.bash(start))
        time.sleep(0.2)
        wait_for_marked(second, marker)
    finally:
        del session
        deadline = time.monotonic() + 10
        while marked(marker, os.getpid()) and time.monotonic() < deadline:
            time.sleep(0.02)
    assert marked(marker, os.getpid()) == []


def test_a_command_leads_a_session_of_its_own_and_its_group_goes_after_it(provider, tmp_path):
    """A command's tree starts in a session of its own, as the MCP SDK starts its servers, not in
    the host's; the control group the engine gives it (where it can) goes soon after the call."""
    import kelvra_code
    from scripted import config_text

    session = kelvra_code.Agent.create(config_text(provider.url)).session(
        str(tmp_path), permissive=True
    )
    out = session.bash(
        "read -r -a stat < /proc/$$/stat; echo ${stat[5]} $PPID; cat /proc/self/cgroup"
    )
    lines = out.splitlines()
    sid, supervisor = (int(n) for n in lines[0].split())
    # The shell runs under its supervisor, which leads the session.
    assert sid == supervisor, lines
    assert sid != os.getsid(0), lines
    unified = next(line for line in lines[1:] if line.startswith("0::"))
    if "/kelvra-code-" not in unified:
        pytest.skip("no writable cgroup v2 folder: the command runs without a control group")
    folder = cgroup_folder(unified[3:].strip())
    assert folder is not None, unified
    deadline = time.monotonic() + 10
    while os.path.exists(folder):
        assert time.monotonic() < deadline, folder
        time.sleep(0.01)
