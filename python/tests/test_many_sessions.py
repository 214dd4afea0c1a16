"""A host that keeps hundreds of sessions: each session that has run a prompt holds no thread of
its own while it is idle, so the process's threads stay few however many sessions it keeps, and
every session still answers its next prompt."""

import json
import os

from helpers import run_python
from scripted import provider, text_reply  # noqa: F401  (the fixture)

# Five times the thread limit below: were each idle session to keep a thread, the count would pass
# it many times over. (Each session costs some 3 ms of this test's time.)
SESSIONS = 500

HOST = r"""
import json, os, sys, threading, time
sys.path.insert(0, {tests!r})
from scripted import config_text
import kelvra_code


def threads():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])


peak = [threads()]
done = threading.Event()


def watch():
    while not done.is_set():
        peak[0] = max(peak[0], threads())
        time.sleep(0.002)


threading.Thread(target=watch, daemon=True).start()
agent = kelvra_code.Agent.create(config_text({url!r}))
started = time.monotonic()
sessions = []
for i in range({count}):
    workspace = os.path.join({root!r}, f"ws{{i}}")
    os.mkdir(workspace)
    session = agent.session(workspace, permissive=True)
    assert session.send(f"first {{i}}").text == "first answer"
    sessions.append(session)
opened = time.monotonic()
time.sleep(0.2)
idle = threads()
for session in sessions:
    assert session.send("once more").text == "second answer"
done.set()
print(json.dumps({{
    "peak": peak[0],
    "idle": idle,
    "open_and_first_s": round(opened - started, 2),
    "second_s": round(time.monotonic() - opened, 2),
}}))
"""


def test_hundreds_of_idle_sessions_hold_no_threads_and_all_answer(provider, tmp_path):
    provider.script(
        [text_reply("first answer")] * SESSIONS + [text_reply("second answer")] * SESSIONS
    )
    code = HOST.format(
        tests=os.path.dirname(__file__), url=provider.url, root=str(tmp_path), count=SESSIONS
    )
    done = run_python(code, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    print(figures)
    # The runtime's core set is two threads per CPU; beyond it a few for the interpreter, the
    # watcher above and the shared timer.
    limit = max(100, 2 * (os.cpu_count() or 1) + 40)
    assert figures["peak"] < limit, figures
    assert figures["idle"] < limit, figures
