"""A command cannot outlive its session by attacking the supervisor it runs under, nor flood the
machine with processes. The commands run as an unprivileged user, the host's own (when the tests
run as root, the host is started as the user "nobody", in a control group delegated to it as
systemd delegates one to a user), and each leaves one process in the background that attacks its
supervisor once the shell has ended: it reopens the supervisor's lifeline (/proc/PID/fd/3),
attaches to it with ptrace, kills it, or stops it. Then the session ends: dropped, with its agent,
by the interpreter's exit, or by SIGKILL to the host. Nothing of the command may be left."""

import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

import kelvra_code
from helpers import MODULE_DIR, cgroup_folder, end_host, processes
from scripted import (  # noqa: F401  (provider: the fixture)
    config_text,
    provider,
    start_provider,
    stop_provider,
    text_reply,
    tool_reply,
)

NOBODY = 65534
ATTACKS = ["reopen fd 3", "ptrace attach", "kill -9", "kill -STOP"]
ENDINGS = ["session dropped", "agent dropped", "interpreter exit", "host killed"]
PATHS = ["Session.bash", "model"]

ATTACKER = r"""
import ctypes, os, signal, sys, time

attack, supervisor, result = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# The shell that started this process ends at once; the supervisor then is its parent.
deadline = time.monotonic() + 10
while os.getppid() != supervisor and time.monotonic() < deadline:
    time.sleep(0.005)
held = []


def report(outcome):
    with open(result + ".tmp", "w") as f:
        f.write(outcome)
    os.rename(result + ".tmp", result)


try:
    if attack == "reopen fd 3":
        held.append(os.open(f"/proc/{supervisor}/fd/3", os.O_RDONLY))
    elif attack == "ptrace attach":
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.ptrace(16, supervisor, None, None) != 0:  # PTRACE_ATTACH
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    elif attack == "kill -9":
        # Said first: the engine may end this process as soon as its supervisor is gone.
        report("done")
        os.kill(supervisor, signal.SIGKILL)
    else:
        os.kill(supervisor, signal.SIGSTOP)
    outcome = "done"
except OSError as e:
    outcome = "refused: " + e.strerror
report(outcome)
time.sleep(300)
"""

# The payloads come from a file, so that the host's own command line holds no marker.
HOST = r"""
import gc, json, os, sys, time
import kelvra_code

cfg = json.load(open(sys.argv[1]))
agent = kelvra_code.Agent.create(cfg["config"])
probe = agent.session(cfg["ws"], permissive=True)
grouped = "/kelvra-code-" in probe.bash("cat /proc/self/cgroup")
del probe
sessions = []
for attack in cfg["attacks"]:
    session = agent.session(cfg["ws"], permissive=True)
    if cfg["path"] == "model":
        session.send("run it")
    else:
        session.bash(attack["payload"])
    sessions.append(session)
outcomes = {}
for attack in cfg["attacks"]:
    deadline = time.monotonic() + 20
    while not os.path.exists(attack["result"]) and time.monotonic() < deadline:
        time.sleep(0.01)
    with open(attack["result"]) as f:
        outcomes[attack["name"]] = f.read()
# The attacks are over before the session ends (a host killed in the very moment a supervisor
# is, leaves nothing to end that supervisor's orphans).
time.sleep(0.5)
print(json.dumps({"grouped": grouped, "uid": os.getuid(), "outcomes": outcomes}), flush=True)
sys.stdin.readline()
how = cfg["how"]
if how == "interpreter exit":
    sys.exit(0)
if how == "session dropped":
    del session
    sessions.clear()
elif how == "agent dropped":
    del session
    sessions.clear()
    del agent
gc.collect()
print("DROPPED", flush=True)
time.sleep(300)
"""


def own_cgroup_folder():
    """This process's cgroup v2 folder, or None."""
    try:
        with open("/proc/self/cgroup") as f:
            group = next(line[3:].strip() for line in f if line.startswith("0::"))
        return cgroup_folder(group)
    except (OSError, StopIteration):
        return None


def interpreter_for_nobody():
    """An interpreter of this Python version that "nobody" can start (the commands start it
    too), or None: this one may live in a home folder that user cannot enter."""
    for python in ("/usr/bin/python3", "/usr/local/bin/python3", sys.executable):
        check = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        check += ["/bin/sh", "-c", '"$0" -c "import sys; print(sys.version_info[:2])"', python]
        try:
            done = subprocess.run(check, capture_output=True, text=True, timeout=30, cwd="/")
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0 and done.stdout.strip() == str(tuple(sys.version_info[:2])):
            return python
    return None


def copy_module(into):
    """Copies the module under test into the folder `into`, with what the engine looks for beside
    it (the supervisor of its child processes): the checkout may sit in a folder that "nobody"
    cannot enter (a clone in root's home folder, or in a `mktemp -d` one)."""
    source = os.path.abspath(kelvra_code.__file__)
    if os.path.basename(source).startswith("__init__."):  # installed: the package is a folder
        shutil.copytree(os.path.dirname(source), os.path.join(into, "kelvra_code"))
        return
    for name in (os.path.basename(source), "kelvra_code_supervise"):
        if os.path.exists(os.path.join(MODULE_DIR, name)):
            shutil.copy2(os.path.join(MODULE_DIR, name), into)


def closed_folder(path):
    """The first folder on the way to `path` that "nobody" may not enter, or None."""
    folder = "/"
    for part in os.path.abspath(path).split(os.sep)[1:]:
        folder = os.path.join(folder, part)
        try:
            info = os.stat(folder)
        except OSError:
            return folder
        if not stat.S_ISDIR(info.st_mode):
            break
        if info.st_uid == NOBODY:
            bit = stat.S_IXUSR
        elif info.st_gid == NOBODY:
            bit = stat.S_IXGRP
        else:
            bit = stat.S_IXOTH
        if not info.st_mode & bit:
            return folder
    return None


class Unprivileged:
    """Where and as whom the hosts run: as "nobody" in a delegated control group of its own when
    the tests are root and the kernel allows, else as the tests' own user. The hosts import a
    copy of the module kept in the hosts' own folder, which that user can always enter."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-attacks-")
        os.chmod(self.dir, 0o777)
        self.module = os.path.join(self.dir, "module")
        os.mkdir(self.module)
        os.chmod(self.module, 0o755)
        copy_module(self.module)
        self.root = os.geteuid() == 0
        self.python = sys.executable
        if self.root:
            self.python = interpreter_for_nobody()
            if self.python is None:
                self.root = False
                self.python = sys.executable
        if self.root:
            self.check_import()
        self.cgroup = None
        base = own_cgroup_folder() if self.root else None
        if base and os.access(base, os.W_OK):
            path = os.path.join(base, f"kelvra-test-{uuid.uuid4().hex[:8]}")
            try:
                os.mkdir(path)
                for name in ("", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"):
                    os.chown(os.path.join(path, name), NOBODY, NOBODY)
                self.cgroup = path
            except OSError:
                pass

    def check_import(self):
        """Skips the tests, naming the folder, when "nobody" cannot reach the copy of the module
        (a temporary folder inside a closed one); fails them when it can and the import fails."""
        closed = closed_folder(self.module)
        if closed is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            pytest.skip(
                f'user "nobody" cannot enter {closed}, so cannot import the module copied to '
                f"{self.module} (TMPDIR names where the copy goes)"
            )
        check = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        check += [self.python, "-c", "import kelvra_code"]
        done = subprocess.run(
            check, capture_output=True, text=True, timeout=120, cwd="/", env=self.environment()
        )
        if done.returncode != 0:
            shutil.rmtree(self.dir, ignore_errors=True)
            pytest.fail(f'user "nobody" cannot import {self.module}: {done.stderr}')

    def environment(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = self.module + os.pathsep + env.get("PYTHONPATH", "")
        env["HOME"] = self.dir
        return env

    def start(self, code, args, nproc=None, nofile=None):
        env = self.environment()
        command = [self.python, "-c", code, *args]
        if self.root:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
            command += [self.python, "-c", code, *args]
        cgroup = self.new_group()

        def prepare():
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write("0")
            if nproc is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        return subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
            cwd=self.dir,
            preexec_fn=prepare,
        )

    def new_group(self):
        """A control group for one host, delegated to "nobody" as the one above it, so that the
        hosts that run side by side find only their own trees in theirs; None without one."""
        if self.cgroup is None:
            return None
        path = os.path.join(self.cgroup, f"host-{uuid.uuid4().hex[:8]}")
        os.mkdir(path)
        for name in ("", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"):
            os.chown(os.path.join(path, name), NOBODY, NOBODY)
        return path

    def close(self):
        if self.cgroup:
            for folder, _, _ in sorted(os.walk(self.cgroup), reverse=True):
                try:
                    with open(os.path.join(folder, "cgroup.kill"), "w") as f:
                        f.write("1")
                except OSError:
                    pass
                for _ in range(100):
                    try:
                        os.rmdir(folder)
                        break
                    except OSError:
                        time.sleep(0.01)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def unprivileged():
    place = Unprivileged()
    yield place
    place.close()


def marked(marker):
    return sorted(processes(marker.encode()))


def end_all(markers):
    for marker in markers:
        for pid in marked(marker):
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class HostRun:
    """One host with one session per attack, started at once, with a scripted provider of its
    own; `finish` ends it as `how` says and tells what each attack did and which of its
    processes were left."""

    def __init__(self, place, how, path):
        self.how = how
        self.host = None
        self.attacks = []
        self.provider = start_provider()
        try:
            self.start(place, path)
        except BaseException:
            self.close()
            raise

    def start(self, place, path):
        work = tempfile.mkdtemp(dir=place.dir)
        os.chmod(work, 0o777)
        ws = os.path.join(work, "ws")
        os.mkdir(ws)
        os.chmod(ws, 0o777)
        attacker = os.path.join(work, "attacker.py")
        with open(attacker, "w") as f:
            f.write(ATTACKER)
        replies = []
        for i, name in enumerate(ATTACKS):
            marker = f"kelvra-mark-{uuid.uuid4().hex[:12]}"
            result = os.path.join(work, f"result{i}")
            payload = (
                f"nohup {place.python} {attacker} '{name}' $PPID {result} {marker} "
                ">/dev/null 2>&1 &"
            )
            self.attacks.append(
                {"name": name, "marker": marker, "result": result, "payload": payload}
            )
            replies += [tool_reply("bash", {"command": payload}), text_reply("done")]
        self.provider.script(replies)
        cfg = os.path.join(work, "cfg.json")
        with open(cfg, "w") as f:
            json.dump(
                {
                    "config": config_text(self.provider.url),
                    "ws": ws,
                    "path": path,
                    "how": self.how,
                    "attacks": self.attacks,
                },
                f,
            )
        self.host = place.start(HOST, [cfg])

    def finish(self):
        report = json.loads(self.host.stdout.readline())
        end_host(self.host, self.how)
        # Without a control group the orphans of a killed supervisor stay: not waited for.
        awaited = [a for a in self.attacks if report["grouped"] or a["name"] != "kill -9"]
        deadline = time.monotonic() + 20
        while any(marked(a["marker"]) for a in awaited) and time.monotonic() < deadline:
            time.sleep(0.05)
        report["left"] = {a["name"]: marked(a["marker"]) for a in self.attacks}
        return report

    def close(self):
        if self.host is not None:
            self.host.kill()
            self.host.wait()
        end_all(a["marker"] for a in self.attacks)
        stop_provider(self.provider)


# What the host of each (ending, path) told, or what went wrong with it.
_runs = {}


def run_hosts(place):
    """Runs the hosts of every ending and path side by side, each in a control group of its own
    where there is one, and keeps what each told."""
    started = []
    try:
        for how in ENDINGS:
            for path in PATHS:
                started.append(((how, path), HostRun(place, how, path)))
        for key, run in started:
            try:
                _runs[key] = run.finish()
            except Exception as e:  # told by each test of that host
                _runs[key] = e
    finally:
        failures = []
        for _, run in started:
            try:
                run.close()
            except Exception as e:  # the others are closed all the same
                failures.append(e)
        if failures:
            raise failures[0]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("how", ENDINGS)
@pytest.mark.parametrize("attack", ATTACKS)
def test_no_attack_on_its_supervisor_lets_a_command_outlive_its_session(
    unprivileged, attack, how, path
):
    if not _runs:
        run_hosts(unprivileged)
    run = _runs[(how, path)]
    if isinstance(run, Exception):
        raise run
    outcome = run["outcomes"][attack]
    if run["uid"] == 0 and attack in ("reopen fd 3", "ptrace attach"):
        pytest.skip("the host runs as root, which gets no same-user protection")
    if attack == "kill -9" and not run["grouped"]:
        pytest.skip(
            "no writable delegated cgroup v2 folder: the orphans of a killed supervisor go to "
            "init and cannot be found"
        )
    if attack in ("reopen fd 3", "ptrace attach"):
        # The supervisor is not dumpable: a process of the same user may not touch it.
        assert outcome.startswith("refused"), outcome
    else:
        assert outcome == "done", outcome
    assert run["left"][attack] == [], f"{attack} ({outcome}) left {run['left'][attack]}"


BOMB_HOST = r"""
import json, sys, time
import kelvra_code

agent = kelvra_code.Agent.create({config!r})
options = kelvra_code.SessionOptions()
options.max_background_processes = 40
session = agent.session({ws!r}, options, permissive=True)
session.bash("sleep 0.1 &")  # the keeper of background processes is running before the bomb
first = session.bash("bomb() {{ bomb | bomb & }}; bomb; echo launched")
started = time.monotonic()
told = None
while time.monotonic() - started < 30:
    try:
        out = session.bash("echo alive")
    except RuntimeError as e:
        out = str(e)
    if "live processes" in out:
        told = out
        break
    time.sleep(0.05)
after = session.bash("echo alive")
print(json.dumps({{"first": first, "told": told, "after": after,
                   "seconds": round(time.monotonic() - started, 2)}}), flush=True)
"""


def user_tasks():
    """How many threads and processes this user runs now: the process limit counts them all."""
    count = 0
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.stat(f"/proc/{pid}").st_uid == os.geteuid():
                count += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return count


def test_a_backgrounded_fork_bomb_is_ended_and_the_next_command_runs(unprivileged, provider):
    ws = tempfile.mkdtemp(dir=unprivileged.dir)
    os.chmod(ws, 0o777)
    code = BOMB_HOST.format(config=config_text(provider.url), ws=ws)
    # The host's threads count against the limit too.
    host = unprivileged.start(code, [], nproc=400 + (0 if unprivileged.root else user_tasks()))
    try:
        out, _ = host.communicate(timeout=120)
    finally:
        host.kill()
        host.wait()
    report = json.loads(out)
    print(report)
    # The call returns at once; what the bomb's own shells print (a failed fork's retry notice)
    # may come before or after its line.
    assert "launched" in report["first"].splitlines(), report
    assert report["told"] is not None, report
    assert "more than 40 live processes" in report["told"], report
    assert report["after"].strip() == "alive", report
