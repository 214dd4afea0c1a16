"""What several test files share: running code in a fresh interpreter that imports the module
under test from the same place as this one, reading this process's threads and children from
/proc without racing the ones that end while they are read, and starting the MCP SDK's servers
of core/mcp/testdata in a moment."""

import inspect
import os
import signal
import subprocess
import sys

import kelvra_code

MODULE_DIR = os.path.dirname(os.path.abspath(kelvra_code.__file__))
MCP_TESTDATA = os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "core", "mcp", "testdata")
)


def run_python(code, timeout=120, env=None):
    """Runs `code` in a new interpreter that finds kelvra_code where the tests found it."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = MODULE_DIR + os.pathsep + environment.get("PYTHONPATH", "")
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=environment,
    )


class SdkSpawner:
    """sdk_spawner.py for this test process: the MCP SDK takes an interpreter seconds of CPU to
    import, and it forks each server from one that has. `name` is its socket's, None when it did
    not start (the servers then run in interpreters of their own)."""

    def __init__(self):
        self.name = f"kelvra-sdk-spawner-pytest-{os.getpid()}"
        self.process = subprocess.Popen(
            [
                sys.executable,
                os.path.join(MCP_TESTDATA, "sdk_spawner.py"),
                self.name,
                "--end-with-parent",
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            text=True,
        )
        if not self.process.stdout.readline().startswith("ready "):
            self.stop()
            self.name = None

    def stop(self):
        """Ends the spawner; each server it forked ends when its sdk_peer.py does."""
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


_spawner = None


def sdk_command(script, *args):
    """The (command, args) that run the SDK server file `script` with `args`: through sdk_peer.py,
    which stands in for the server (its streams, its exit code or signal and its end are the
    server's; killing it ends the server), with the server forked by this process's spawner,
    started on first use and ended with the session."""
    global _spawner
    if _spawner is None:
        _spawner = SdkSpawner()
    script = os.path.abspath(script)
    if _spawner.name is None:
        return sys.executable, [script, *args]
    peer = os.path.join(MCP_TESTDATA, "sdk_peer.py")
    return sys.executable, ["-S", "-I", peer, _spawner.name, script, *args]


def stop_sdk_spawner():
    """Ends the spawner if one was started."""
    global _spawner
    if _spawner is not None and _spawner.name is not None:
        _spawner.stop()
    _spawner = None


def thread_names():
    """The name of each thread of this process, by thread id.

    A thread can end between the listing and the read: its entry is then gone (ENOENT), or its
    file, already open, refuses the read (ESRCH). Self-contained, so that a fresh interpreter can
    run it from `THREAD_NAMES` before it imports anything."""
    import os

    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[tid] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return names


THREAD_NAMES = inspect.getsource(thread_names)


# Set when the tests run against the AddressSanitizer build (`make asan-python`): its quarantine
# (256 MiB of freed blocks kept back) and shadow memory make every process show far more memory.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def processes(marker, parent=None):
    """The pids of the live processes whose command line contains the bytes `marker`; with a
    `parent`, only those that are its children.

    Read from /proc rather than with pgrep, which hangs when the sanitizer runtime is preloaded
    into every process the tests start (`make asan-python`). A child is told by its own parent
    field rather than from the per-thread children lists: a child whose parent thread ends moves
    to another thread of the group, and a walk over the threads can miss it."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if parent is not None:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
                # The command name is in parentheses and may hold any byte; the fields follow it.
                if int(stat[stat.rindex(b")") + 2 :].split()[1]) != parent:
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker in f.read():
                    found.add(int(entry))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return found


def child_processes(marker):
    """The pids of this process's live children whose command line contains the bytes `marker`."""
    return processes(marker, parent=os.getpid())


def tool_result_text(request, tool_use_id):
    """The text the model was sent as the result of its tool call `tool_use_id`."""
    for message in request["json"]["messages"]:
        if not isinstance(message["content"], list):
            continue
        for block in message["content"]:
            if block.get("type") == "tool_result" and block.get("tool_use_id") == tool_use_id:
                content = block["content"]
                if isinstance(content, str):
                    return content
                return "".join(item.get("text", "") for item in content)
    return None


def paired(events, cancelled=False):
    """`events`, the whole of one stream, once checked that they close what they open: one run,
    its "start" first and its one closing "end" or "error" last (neither when the run was
    `cancelled`; a stream refused before its run started holds only the "error"); a turn_end for
    each turn_start, of the same turn; each tool_start followed by exactly one tool_end with its
    tool_id and name, and each subagent_start by exactly one subagent_end with its id, its
    progress in between; nothing ends or progresses that did not start. Returns the events, so
    that a test reads `events = paired(list(session.stream(...)))`."""
    events = list(events)
    kinds = [e.event_type for e in events]
    tools, tasks, turns = {}, {}, {}
    closing = [at for at, kind in enumerate(kinds) if kind in ("end", "error")]
    assert kinds.count("start") <= 1, f"more than one start: {kinds}"
    if "start" in kinds:
        assert kinds[0] == "start", f"the start is not first: {kinds}"
    if cancelled:
        assert not closing, f"a cancelled run closed: {kinds}"
    else:
        assert closing == [len(events) - 1], f"not closed by one end or error, last: {kinds}"
        assert "start" in kinds or kinds == ["error"], f"closed without a start: {kinds}"
    for at, event in enumerate(events):
        kind, key = event.event_type, event.tool_id
        where = f"event {at} ({kind} {key!r}) of {kinds}"
        if kind in ("tool_start", "subagent_start"):
            started = tools if kind == "tool_start" else tasks
            assert key and key not in started, where
            started[key] = event.tool_name
        elif kind == "tool_end":
            assert tools.pop(key, None) == event.tool_name, where
        elif kind == "subagent_end":
            assert key in tasks and tasks.pop(key) == event.tool_name, where
        elif kind == "subagent_progress":
            assert key in tasks, where
        elif kind == "turn_start":
            # The parallel steps of a plan run their turns at once: turns are counted by number.
            turns[event.turn] = turns.get(event.turn, 0) + 1
        elif kind == "turn_end":
            assert turns.get(event.turn, 0) > 0, where
            turns[event.turn] -= 1
    open_turns = {turn: n for turn, n in turns.items() if n}
    assert not tools and not tasks and not open_turns, f"left open: {tools} {tasks} {open_turns}"
    return events


def end_host(host, how):
    """Lets a host paused on its standard input go on, and end as `how` says: "host killed"
    (SIGKILL), "interpreter exit" (it exits by itself), or by dropping what it holds (it says
    "DROPPED" then)."""
    host.stdin.write("go\n")
    host.stdin.flush()
    if how == "host killed":
        host.send_signal(signal.SIGKILL)
    elif how == "interpreter exit":
        assert host.wait(timeout=30) == 0
    else:
        assert host.stdout.readline().strip() == "DROPPED"


def cgroup_folder(group):
    """Where the folder of `group`, a path of the cgroup v2 hierarchy ("/a/b", as the "0::" line
    of /proc/PID/cgroup names it), is mounted; None without a cgroup v2 mount."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            if rest.startswith("cgroup2 "):
                root, mount = fields.split()[3:5]
                if group.startswith(root):
                    return mount + group[len(root.rstrip("/")) :].rstrip("/")
    return None
