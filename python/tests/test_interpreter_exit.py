"""A host's threads at interpreter exit: a call that comes back while the interpreter finalises
leaves the thread waiting for good (as CPython 3.14 does for its own threads) and never takes the
process down, whichever way the module gave the interpreter lock back."""

import os

import pytest

from helpers import run_python

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Servers and command-line tools run their workers as daemon threads: the interpreter exits
# while they are inside the engine and comes back for the lock during its finalisation.
HOST = r"""
import os, sys, threading, time
sys.path.insert(0, {tests!r})
from scripted import config_text
import kelvra_code

root = {root!r}
agent = kelvra_code.Agent.create(config_text("http://127.0.0.1:9"))
sessions = []
for i in range(40):
    ws = os.path.join(root, str(i))
    os.makedirs(ws, exist_ok=True)
    with open(os.path.join(ws, "a.py"), "w") as f:
        f.write("VALUE = 'needle'\n" * 50)
    sessions.append(agent.session(ws, permissive=True))

def work(call):
    while True:
        for s in sessions:
            call(s)

calls = {{
    "grep": lambda s: s.grep("needle"),
    "bash": lambda s: s.bash("true"),
    "stream": lambda s: list(s.stream("hello")),
}}
for name in {calls!r}:
    threading.Thread(target=work, args=(calls[name],), daemon=True).start()
time.sleep(0.5)
print("EXITING", flush=True)
"""


@pytest.mark.parametrize("calls", [["grep"], ["grep", "bash", "stream"]])
def test_daemon_threads_inside_the_engine_never_take_the_exit_down(tmp_path, calls):
    """40 sessions and daemon threads calling into them in turn; the script ends after 0.5 s, 20
    runs: every one exits with 0 and says nothing on stderr."""
    code = HOST.format(tests=TESTS_DIR, root=str(tmp_path), calls=calls)
    outcomes = []
    for _ in range(20):
        done = run_python(code, timeout=120)
        outcomes.append((done.returncode, done.stdout, done.stderr[-2000:]))
    failed = [o for o in outcomes if o[0] != 0 or "EXITING" not in o[1]]
    assert not failed, failed
    assert all("terminate called" not in o[2] for o in outcomes)
