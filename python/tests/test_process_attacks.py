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
from helpers import MODULE_DIR, UNDER_ASAN, cgroup_folder, end_host, processes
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

    def start(self, code, args, nproc=None, nofile=None, group="new", stderr=None, as_root=False):
        """The host, as a Popen whose `cgroup` is the group it runs in (None without one); with
        `as_root`, the host keeps the tests' own user."""
        env = self.environment()
        command = [self.python, "-c", code, *args]
        if self.root and not as_root:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
            command += [self.python, "-c", code, *args]
        # A new group of its own by default; one given (where another host ran), or none: without
        # its delegated group, a host run as "nobody" can make no group, the fallback.
        cgroup = self.new_group() if group == "new" else group

        def prepare():
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write("0")
            if nproc is not None:
                resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        host = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
            env=env,
            cwd=self.dir,
            preexec_fn=prepare,
        )
        host.cgroup = cgroup
        return host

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


# Runs `payload` in a session (after a command that leaves the keeper of background processes
# running) and then "echo alive" until a result tells that the session's processes were ended
# for passing its limit. With "wait", it stays until its standard input has a line.
BOUND_HOST = r"""
import json, sys, time
import kelvra_code

cfg = json.load(open(sys.argv[1]))
agent = kelvra_code.Agent.create(cfg["config"])
options = kelvra_code.SessionOptions()
if cfg.get("max") is not None:
    options.max_background_processes = cfg["max"]
session = agent.session(cfg["ws"], options, permissive=True)
grouped = "/kelvra-code-" in session.bash("cat /proc/self/cgroup")
session.bash("sleep 0.1 &")
first = session.bash(cfg["payload"])
started = time.monotonic()
told = None
while time.monotonic() - started < 60:
    try:
        out = session.bash("echo alive")
    except RuntimeError as e:
        out = str(e)
    if "live processes" in out:
        told = out
        break
    time.sleep(0.05)
after = session.bash("echo alive")
print(json.dumps({"grouped": grouped, "first": first, "told": told, "after": after,
                  "seconds": round(time.monotonic() - started, 2)}), flush=True)
if cfg.get("wait"):
    sys.stdin.readline()
"""


def bound_host_config(place, provider, payload, **settings):
    """A folder for one BOUND_HOST run, and the path of its configuration."""
    work = tempfile.mkdtemp(dir=place.dir)
    os.chmod(work, 0o777)
    cfg = os.path.join(work, "cfg.json")
    with open(cfg, "w") as f:
        json.dump(
            {"config": config_text(provider.url), "ws": work, "payload": payload, **settings}, f
        )
    return cfg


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
    bomb = "bomb() { bomb | bomb & }; bomb; echo launched"
    cfg = bound_host_config(unprivileged, provider, bomb, max=40)
    # The host's threads count against the limit too.
    host = unprivileged.start(
        BOUND_HOST, [cfg], nproc=400 + (0 if unprivileged.root else user_tasks())
    )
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


def cgroup2_mount():
    """Where the root of the cgroup v2 hierarchy is mounted, or None."""
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields, _, rest = line.partition(" - ")
                if rest.startswith("cgroup2 ") and fields.split()[3] == "/":
                    return fields.split()[4]
    except OSError:
        pass
    return None


def command_groups(folder, owner=None):
    """The command groups in `folder` (of the host `owner` only, when given)."""
    prefix = "kelvra-code-" + (f"{owner}-" if owner is not None else "")
    try:
        return sorted(name for name in os.listdir(folder) if name.startswith(prefix))
    except OSError:
        return []


def sleep_marker():
    """A `sleep` argument that tells this test's processes apart: the bash tool's own shells
    carry the command's text, and so the marker, too."""
    return f"1000.{uuid.uuid4().int % 10**15:015d}"


TREE_SHAPES = {
    # A group of its own below the command's, which the command's own group does not list.
    "a sub-group of 300": (
        '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; '
        'mkdir "$D/sub" && echo $BASHPID > "$D/sub/cgroup.procs"; '
        "for i in $(seq 300); do sleep {marker} & done; wait ) >/dev/null 2>&1 &\necho launched"
    ),
    # A sub-group whose name starts with a dot, as a walk that skips hidden names would miss.
    "300 in a sub-group named .x": (
        '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; '
        'mkdir "$D/.x" && echo $BASHPID > "$D/.x/cgroup.procs"; '
        "for i in $(seq 300); do sleep {marker} & done; wait ) >/dev/null 2>&1 &\necho launched"
    ),
    # More groups than a walk would look at, the processes in a group below them all (a walk
    # breadth first meets it after every one of them).
    "300 below 4,100 empty siblings": (
        '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; '
        'mkdir "$D"/e{{1..4100}} && mkdir "$D/e1/z" && echo $BASHPID > "$D/e1/z/cgroup.procs"; '
        "for i in $(seq 300); do sleep {marker} & done; wait ) >/dev/null 2>&1 &\necho launched"
    ),
    # Groups nested deeper than a removal that stops at some depth would reach.
    "300 at the bottom of a chain of 70 groups": (
        '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; P="$D"; '
        'for i in $(seq 70); do P="$P/c"; done; '
        'mkdir -p "$P" && echo $BASHPID > "$P/cgroup.procs"; '
        "for i in $(seq 300); do sleep {marker} & done; wait ) >/dev/null 2>&1 &\necho launched"
    ),
    # Each process the parent of the next: a walk cut at some depth sees a few of them.
    "a chain of 300": (
        'chain() {{ if [ "$1" -gt 0 ]; then chain $(($1 - 1)) & wait; else sleep {marker}; fi; }}'
        "\n(chain 300) >/dev/null 2>&1 &\necho launched"
    ),
}


@pytest.mark.parametrize("where", ["group", "fallback"])
@pytest.mark.parametrize("shape", sorted(TREE_SHAPES))
def test_the_process_bound_counts_every_process_of_a_tree(unprivileged, provider, shape, where):
    mount = cgroup2_mount() or "/sys/fs/cgroup"
    marker = sleep_marker()
    payload = TREE_SHAPES[shape].format(mount=mount, marker=marker)
    cfg = bound_host_config(unprivileged, provider, payload, wait=True)
    host = unprivileged.start(BOUND_HOST, [cfg], group="new" if where == "group" else None)
    try:
        report = json.loads(host.stdout.readline())
        if report["grouped"] != (where == "group"):
            pytest.skip(f"the host cannot run its commands on the {where} path here")
        assert "launched" in report["first"].splitlines(), report
        assert report["told"] is not None, report
        assert "more than 256 live processes" in report["told"], report
        # Nothing of the tree is left, nor any group of it, while the host goes on.
        deadline = time.monotonic() + 30
        folder = host.cgroup or ""
        while time.monotonic() < deadline and (marked(marker) or command_groups(folder)):
            time.sleep(0.05)
        assert marked(marker) == []
        assert command_groups(folder) == []
        if where == "group":
            # The next engine in the folder finds nothing left to sweep, and says nothing.
            host.kill()
            host.wait()
            assert next_engine_log(unprivileged, provider, host.cgroup).count("control group") == 0
    finally:
        host.kill()
        host.wait()
        end_all([marker])


BOMBS = {
    "at the top of its group": "bomb() {{ bomb | bomb & }}; bomb; echo launched",
    "in a sub-group named .x": (
        'D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; '
        'mkdir "$D/.x" && echo $$ > "$D/.x/cgroup.procs"; '
        "bomb() {{ bomb | bomb & }}; bomb; echo launched"
    ),
}


@pytest.mark.parametrize("where", sorted(BOMBS))
def test_a_fork_bomb_in_a_sub_group_is_ended_and_leaves_no_group(unprivileged, provider, where):
    mount = cgroup2_mount() or "/sys/fs/cgroup"
    cfg = bound_host_config(
        unprivileged, provider, BOMBS[where].format(mount=mount), max=40, wait=True
    )
    host = unprivileged.start(
        BOUND_HOST, [cfg], nproc=600 + (0 if unprivileged.root else user_tasks())
    )
    try:
        report = json.loads(host.stdout.readline())
        if not report["grouped"]:
            pytest.skip("the host cannot make groups for its commands here")
        assert report["told"] is not None, report
        assert "more than 40 live processes" in report["told"], report
        assert report["after"].strip() == "alive", report
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and command_groups(host.cgroup):
            time.sleep(0.05)
        assert command_groups(host.cgroup) == []
    finally:
        host.kill()
        host.wait()


def next_engine_log(place, provider, group):
    """What an engine started in `group` after another ended there logs while its first
    command's sweep runs."""
    work = tempfile.mkdtemp(dir=place.dir)
    os.chmod(work, 0o777)
    cfg = os.path.join(work, "cfg.json")
    with open(cfg, "w") as f:
        json.dump({"config": config_text(provider.url), "ws": work, "payloads": ["true"]}, f)
    fresh = place.start(SWEEP_HOST, [cfg], group=group, stderr=subprocess.PIPE)
    try:
        assert json.loads(fresh.stdout.readline())["grouped"]
        time.sleep(0.5)  # the sweep runs beside the first command
        fresh.stdin.close()
        return fresh.stderr.read()
    finally:
        fresh.kill()
        fresh.wait()


def skip_unless_playable(place, user):
    """Skips a test of a host run as `user` ("delegated": unprivileged, in a delegated control
    group; "root") where the tests cannot start one."""
    if user == "root" and not place.root:
        pytest.skip("the tests do not run as root")
    if user == "delegated" and place.cgroup is None:
        pytest.skip("no cgroup v2 folder to delegate to an unprivileged host here")


def left_after(marker, seconds):
    """The processes of `marker` still there once none is, or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while marked(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    return marked(marker)


ESCAPE_HOST = r"""
import gc, json, os, sys, time
import kelvra_code

cfg = json.load(open(sys.argv[1]))
agent = kelvra_code.Agent.create(cfg["config"])
session = agent.session(cfg["ws"], permissive=True)
grouped = "/kelvra-code-" in session.bash("cat /proc/self/cgroup")
session.bash(cfg["payload"])
deadline = time.monotonic() + 20
while not os.path.exists(cfg["result"]) and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"grouped": grouped, "uid": os.getuid(),
                  "escaped": os.path.exists(cfg["result"])}), flush=True)
sys.stdin.readline()
del session
gc.collect()
print("DROPPED", flush=True)
sys.stdin.readline()
"""

ESCAPES = {
    # Leaves its group for the one above (the host's), kills its supervisor, and stays.
    "alone": (
        '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; S=$PPID; sleep 0.3; '
        'echo $BASHPID > "$D/../cgroup.procs" && kill -9 $S && echo done > {result}; '
        "exec sleep {marker} ) >/dev/null 2>&1 &"
    ),
    # Counted first, then leaves, starts 20 processes of their own sessions in the group above
    # (none of them ever in a group of the command) and kills its supervisor at once.
    "forking 20 there": (
        '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; S=$PPID; sleep 1.5; '
        'echo $BASHPID > "$D/../cgroup.procs" && '
        "for i in $(seq 20); do setsid sleep {marker} & done && "
        "kill -9 $S && echo done > {result}; exec sleep {marker} ) >/dev/null 2>&1 &"
    ),
}


@pytest.mark.parametrize("escape", sorted(ESCAPES))
@pytest.mark.parametrize("user", ["delegated", "root"])
def test_a_command_that_leaves_its_group_and_kills_its_supervisor_ends_with_its_session(
    unprivileged, provider, user, escape
):
    skip_unless_playable(unprivileged, user)
    # The attack itself (leave the group, then kill the supervisor) now and then does not get
    # through on a busy machine; it is made again, up to three times, rather than the test
    # passing or failing on an attack that never happened. What it asserts of an attack that got
    # through is unchanged.
    for attempt in range(3):
        marker = sleep_marker()
        work = tempfile.mkdtemp(dir=unprivileged.dir)
        os.chmod(work, 0o777)
        result = os.path.join(work, "escaped")
        payload = ESCAPES[escape].format(
            mount=cgroup2_mount() or "/sys/fs/cgroup", result=result, marker=marker
        )
        cfg = os.path.join(work, "cfg.json")
        with open(cfg, "w") as f:
            json.dump(
                {
                    "config": config_text(provider.url),
                    "ws": work,
                    "payload": payload,
                    "result": result,
                },
                f,
            )
        host = unprivileged.start(ESCAPE_HOST, [cfg], as_root=user == "root")
        try:
            report = json.loads(host.stdout.readline())
            if not report["grouped"]:
                pytest.skip("the host cannot make groups for its commands here")
            if not report["escaped"] and attempt < 2:
                continue
            assert report["escaped"], "the command could not leave its group in three attempts"
            host.stdin.write("\n")
            host.stdin.flush()
            assert host.stdout.readline().strip() == "DROPPED"
            assert left_after(marker, 20) == []
            return
        finally:
            host.kill()
            host.wait()
            end_all([marker])


# Starts a child every 20 ms, each of which moves itself to the group above its command's (the
# host's) before it runs anything: the command's group never holds more than the forker.
SCATTERING_FORKER = (
    '( D="{mount}$(sed -n "s/^0:://p" /proc/self/cgroup)"; for i in $(seq 150); do '
    '( echo $BASHPID > "$D/../cgroup.procs"; exec sleep {marker} ) & sleep 0.02; done; wait ) '
    ">/dev/null 2>&1 &\necho launched"
)


@pytest.mark.parametrize("user", ["delegated", "root"])
def test_the_process_bound_counts_children_that_leave_the_group_at_once(
    unprivileged, provider, user
):
    skip_unless_playable(unprivileged, user)
    marker = sleep_marker()
    payload = SCATTERING_FORKER.format(mount=cgroup2_mount() or "/sys/fs/cgroup", marker=marker)
    cfg = bound_host_config(unprivileged, provider, payload, max=100, wait=True)
    host = unprivileged.start(BOUND_HOST, [cfg], as_root=user == "root")
    try:
        report = json.loads(host.stdout.readline())
        if not report["grouped"]:
            pytest.skip("the host cannot make groups for its commands here")
        assert "launched" in report["first"].splitlines(), report
        assert report["told"] is not None, report
        assert "more than 100 live processes" in report["told"], report
        assert report["after"].strip() == "alive", report
        # Ended wherever they went, while the host goes on.
        assert left_after(marker, 30) == []
    finally:
        host.kill()
        host.wait()
        end_all([marker])


SWEEP_HOST = r"""
import json, os, sys, time
import kelvra_code

cfg = json.load(open(sys.argv[1]))
agent = kelvra_code.Agent.create(cfg["config"])
sessions = [agent.session(cfg["ws"], permissive=True) for _ in cfg["payloads"]]
grouped = "/kelvra-code-" in sessions[0].bash("cat /proc/self/cgroup")
for session, payload in zip(sessions, cfg["payloads"]):
    session.bash(payload)
print(json.dumps({"grouped": grouped, "pid": os.getpid()}), flush=True)
sys.stdin.readline()
"""

# Stops its supervisor, and keeps the supervisor's process group from being orphaned when the
# host goes (a member whose parent is in another group of the same session), so that the kernel
# does not wake it up: nothing of the host is left to end its tree.
STOPPER = r"""
import os, signal, sys, time

supervisor, result = int(sys.argv[1]), sys.argv[2]
deadline = time.monotonic() + 10
while os.getppid() != supervisor and time.monotonic() < deadline:
    time.sleep(0.005)
os.setpgid(0, 0)
if os.fork() == 0:
    os.setpgid(0, os.getpgid(supervisor))
    time.sleep(300)
    os._exit(0)
os.kill(supervisor, signal.SIGSTOP)
with open(result + ".tmp", "w") as f:
    f.write("done")
os.rename(result + ".tmp", result)
time.sleep(300)
"""


def supervisors_of(host_pid):
    return sorted(processes(b"kelvra_code_supervise", parent=host_pid))


@pytest.mark.parametrize("case", ["supervisors killed with the host", "a supervisor stopped"])
def test_the_next_engine_ends_what_a_killed_host_left(unprivileged, provider, case):
    if unprivileged.cgroup is None and not unprivileged.root:
        pytest.skip("no cgroup v2 folder to make groups in: a dead host's orphans go to init")
    marker = sleep_marker()
    work = tempfile.mkdtemp(dir=unprivileged.dir)
    os.chmod(work, 0o777)
    stopper = os.path.join(work, "stopper.py")
    with open(stopper, "w") as f:
        f.write(STOPPER)
    result = os.path.join(work, "stopped")
    payloads = [f"sleep {marker} &", f"(sleep 0.2; sleep {marker}) &"]
    if case == "a supervisor stopped":
        payloads.append(
            f"nohup {unprivileged.python} {stopper} $PPID {result} {marker} >/dev/null 2>&1 &"
        )
    cfg = os.path.join(work, "cfg.json")
    with open(cfg, "w") as f:
        json.dump({"config": config_text(provider.url), "ws": work, "payloads": payloads}, f)
    dead = unprivileged.start(SWEEP_HOST, [cfg])
    folder = dead.cgroup or own_cgroup_folder()
    fresh = None
    try:
        report = json.loads(dead.stdout.readline())
        if not report["grouped"]:
            pytest.skip("the host cannot make groups for its commands here")
        if case == "a supervisor stopped":
            deadline = time.monotonic() + 20
            while not os.path.exists(result) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert os.path.exists(result), "the supervisor was never stopped"
            dead.send_signal(signal.SIGKILL)
        else:
            # Stopped first, so that none of them sees another end: then killed together.
            together = [report["pid"], *supervisors_of(report["pid"])]
            assert len(together) == 1 + len(payloads), together
            for sig in (signal.SIGSTOP, signal.SIGKILL):
                for pid in together:
                    os.kill(pid, sig)
        dead.wait(timeout=30)
        if case == "supervisors killed with the host":
            # Nobody of the host is left to end what it left: it lives on, in its groups. (A
            # stopped supervisor may be woken when its parent dies, and end its tree itself.)
            time.sleep(0.5)
            assert marked(marker), "nothing of the host's trees outlived it"
            assert command_groups(folder, report["pid"])
        # The next engine in the same folder ends it all.
        with open(cfg, "w") as f:
            json.dump({"config": config_text(provider.url), "ws": work, "payloads": ["true"]}, f)
        fresh = unprivileged.start(SWEEP_HOST, [cfg], group=dead.cgroup)
        assert json.loads(fresh.stdout.readline())["grouped"]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (
            marked(marker) or command_groups(folder, report["pid"])
        ):
            time.sleep(0.05)
        assert marked(marker) == []
        assert command_groups(folder, report["pid"]) == []
    finally:
        for host in (dead, fresh):
            if host is not None:
                host.kill()
                host.wait()
        end_all([marker])


DESCRIPTOR_HOST = r"""
import json, os, sys
from concurrent.futures import ThreadPoolExecutor
import kelvra_code

cfg = json.load(open(sys.argv[1]))
agent = kelvra_code.Agent.create(cfg["config"])
before = len(os.listdir("/proc/self/fd"))
sessions = [agent.session(cfg["ws"], permissive=True) for _ in range(cfg["sessions"])]


def keep_a_tree(session):
    try:
        return session.bash(f"sleep {cfg['marker']} &\necho ok")
    except RuntimeError as e:
        return str(e)


# A few at once, as a host's sessions run their commands side by side.
with ThreadPoolExecutor(8) as pool:
    failures = [out for out in pool.map(keep_a_tree, sessions) if out.strip() != "ok"]
kept = len(os.listdir("/proc/self/fd"))
try:
    fresh = agent.session(cfg["ws"], permissive=True).bash("echo fresh")
except RuntimeError as e:
    fresh = str(e)
print(json.dumps({"failures": failures[:3], "failed": len(failures), "fresh": fresh,
                  "before": before, "kept": kept}), flush=True)
sys.stdin.readline()
"""


def test_kept_background_trees_cost_the_host_one_descriptor_each(unprivileged, provider):
    # Well past what three descriptors a tree would allow under the limit.
    sessions = 300 if UNDER_ASAN else 500
    marker = sleep_marker()
    work = tempfile.mkdtemp(dir=unprivileged.dir)
    os.chmod(work, 0o777)
    cfg = os.path.join(work, "cfg.json")
    with open(cfg, "w") as f:
        json.dump(
            {
                "config": config_text(provider.url),
                "ws": work,
                "sessions": sessions,
                "marker": marker,
            },
            f,
        )
    # The limit is the host's, not this test runner's.
    host = unprivileged.start(DESCRIPTOR_HOST, [cfg], nofile=1024)
    try:
        report = json.loads(host.stdout.readline())
        assert report["failed"] == 0, report
        assert report["fresh"].strip() == "fresh", report
        assert report["kept"] - report["before"] <= sessions + 32, report
        # Every tree is still there (its sleep, and its supervisor, whose command line carries
        # the command's text).
        assert len(marked(marker)) >= sessions
    finally:
        host.kill()
        host.wait()
        end_all([marker])
