"""Calls that wait on the engine end: a provider that drips bytes is cut by the request limits of
the configuration, and Ctrl-C (SIGINT) ends a waiting call with KeyboardInterrupt at once,
cancelling the engine's run and leaving the session usable."""

import asyncio
import os
import random
import re
import signal
import threading
import time

import pytest

from kelvra_code import Agent, CancelledError
from helpers import paired
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)

LIMITS = """
llm_timeouts {
  idle_ms  = 600
  total_ms = 1500
}
"""


# How soon "at once" is: far less than the 20 s the interrupted calls would otherwise wait, and
# room for a machine where every thread waits its turn for the processor.
AT_ONCE = 5


@pytest.fixture
def workspace(tmp_path):
    return tmp_path


@pytest.fixture(autouse=True)
def ctrl_c_raises():
    """SIGINT raises KeyboardInterrupt for the test's duration, also when the tests were started
    with it ignored (as a command started with `&` from a non-interactive shell is): Python then
    installs no handler of its own, and a Ctrl-C would do nothing."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if before is not None:  # None: a handler not set from Python, which cannot be put back
        signal.signal(signal.SIGINT, before)


def drip(**reply):
    """A reply whose body comes one byte every 100 ms."""
    body = text_reply("d" * 64)
    body.update(split_at=list(range(1, 400)), split_delay_ms=100, **reply)
    return body


def test_a_slow_drip_provider_ends_send_and_stream_with_a_time_out(provider, workspace):
    session = Agent.create(provider.config() + LIMITS).session(str(workspace), permissive=True)
    provider.script([drip()] * 8)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="timed out"):
        session.send("hello")
    assert time.monotonic() - started < 20
    provider.script([drip()] * 8)
    started = time.monotonic()
    events = paired(session.stream("hello"))
    assert time.monotonic() - started < 20
    assert events[-1].event_type == "error"
    assert "timed out" in events[-1].error
    provider.script([text_reply("fine")])
    assert session.send("again").text == "fine"


def interrupt_when(ready):
    """Sends SIGINT to this process once `ready()` holds; returns when it was sent."""
    sent = {}

    def watch():
        deadline = time.monotonic() + 20
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.01)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread, sent


async def read_all(stream):
    async for _ in stream:
        pass


# A log line at WARN or ERROR ("2024-05-01T10:30:00.250000Z WARN kelvra_code_core::...").
WARNING_LINE = re.compile(r"^\S+ (WARN|ERROR) ", re.M)


# A one-pixel GIF: the image a prompt with attachments carries.
IMAGE = [{"data": b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "media_type": "image/gif"}]


def run_of(session, how):
    """Starts the run `how` names: a send returns its result, a stream its EventStream."""
    if how == "send":
        return session.send("wait for it")
    if how == "stream":
        return session.stream("wait for it")
    if how == "send_with_attachments":
        return session.send_with_attachments("wait for it", IMAGE)
    return session.stream_with_attachments("wait for it", IMAGE)


def slow_command(workspace):
    """A bash command that says it started and its shell's pid, then waits 30 s; and the pid."""
    marker, pid_file = workspace / "started", workspace / "pid"
    command = f"echo $$ > {pid_file} && touch {marker} && sleep 30"
    return command, marker, lambda: int(pid_file.read_text())


def assert_gone(pid):
    """The process `pid` ends within a generous bound (a cancelled command's shell is ended)."""
    deadline = time.monotonic() + AT_ONCE
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        assert time.monotonic() < deadline, f"process {pid} still runs"
        time.sleep(0.01)


RUNS = ["stream", "send", "stream_with_attachments", "send_with_attachments"]


@pytest.mark.parametrize("how", RUNS)
def test_a_cancel_the_host_asks_for_is_no_error(provider, workspace, how, capfd):
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    command, marker, pid = slow_command(workspace)
    provider.script([tool_reply("bash", {"command": command})])
    capfd.readouterr()
    cancelled = {}
    canceller = threading.Thread(
        target=lambda: (wait_for(marker.exists), cancelled.update(at=session.cancel())),
        daemon=True,
    )
    canceller.start()
    started = time.monotonic()
    if how.startswith("stream"):
        events = paired(run_of(session, how), cancelled=True)
        end = next(e for e in events if e.event_type == "tool_end")
        assert (end.exit_code, end.tool_output) == (1, "Operation cancelled by user")
        assert {"end", "error"}.isdisjoint(e.event_type for e in events)
    else:
        with pytest.raises(CancelledError, match="Operation cancelled by user"):
            run_of(session, how)
    assert time.monotonic() - started < 20  # not the command's 30 s
    canceller.join(timeout=10)
    assert cancelled == {"at": True}  # the run was in flight, and cancel() reached it
    assert_gone(pid())
    provider.script([text_reply("after")])
    assert session.send("again").text == "after"  # the cancelled run is over
    err = capfd.readouterr().err
    assert not WARNING_LINE.search(err), err


def wait_for(ready):
    deadline = time.monotonic() + 20
    while not ready():
        assert time.monotonic() < deadline
        time.sleep(0.01)


@pytest.mark.parametrize(
    "how",
    [
        "send",
        "stream",
        "async stream",
        "send running a tool",
        "direct tool",
        "send_with_attachments running a tool",
        "stream_with_attachments running a tool",
    ],
)
def test_ctrl_c_ends_a_waiting_call_at_once_and_the_session_goes_on(
    provider, workspace, how, capfd
):
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    command, marker, pid = slow_command(workspace)
    if how in ("send", "stream", "async stream"):
        provider.script([text_reply("too late", delay_ms=20000)])
        ready = lambda: bool(provider.requests())  # noqa: E731
    else:
        provider.script([tool_reply("bash", {"command": command}), text_reply("too late")])
        ready = marker.exists
    thread, sent = interrupt_when(ready)
    with pytest.raises(KeyboardInterrupt):
        if how == "stream":
            for _ in session.stream("wait for it"):
                pass
        elif how == "async stream":
            asyncio.run(read_all(session.stream("wait for it")))
        elif how == "direct tool":
            session.bash(command)
        elif how.startswith("stream_with_attachments"):
            for _ in run_of(session, "stream_with_attachments"):
                pass
        else:
            run_of(session, how.split()[0])
    ended = time.monotonic()
    thread.join(timeout=10)
    assert ended - sent["at"] < AT_ONCE
    if marker.exists():
        assert_gone(pid())  # the command the run was waiting on ended with it
    if how in ("send", "direct tool") or how.startswith("send_with"):
        assert session.history() == []  # as a cancel leaves it
    if how == "async stream":
        # asyncio cancels the awaiting task, which leaves the run going, as leaving any stream
        # unread does; the session's cancel stops it.
        assert session.cancel() is True
    elif not how.startswith("stream"):  # a stream's run ends on its own, moments later
        assert session.cancel() is False
    provider.script([text_reply("after")])
    assert session.send("again").text == "after"
    # The user's own Ctrl-C is no fault of the engine's.
    err = capfd.readouterr().err
    assert not WARNING_LINE.search(err), err


class Usr1(Exception):
    pass


def raise_usr1(signum, frame):
    raise Usr1()


@pytest.mark.parametrize("how", ["send", "direct tool"])
def test_a_python_handler_of_another_signal_runs_while_a_call_waits(provider, workspace, how):
    """Python's handlers of other signals than SIGINT run while the call waits, as Ctrl-C's
    does, and one that raises ends the call with its exception."""
    before = signal.signal(signal.SIGUSR1, raise_usr1)
    try:
        session = Agent.create(provider.config()).session(str(workspace), permissive=True)
        command, marker, pid = slow_command(workspace)
        provider.script([text_reply("too late", delay_ms=20000)])
        ready = (lambda: bool(provider.requests())) if how == "send" else marker.exists
        sent = {}

        def watch():
            wait_for(settled(ready))
            sent["at"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGUSR1)

        thread = threading.Thread(target=watch, daemon=True)
        thread.start()
        with pytest.raises(Usr1):
            if how == "send":
                session.send("wait for it")
            else:
                session.bash(command)
        ended = time.monotonic()
        thread.join(timeout=10)
        assert ended - sent["at"] < AT_ONCE
        if how == "direct tool":
            assert_gone(pid())
    finally:
        signal.signal(signal.SIGUSR1, before)
    provider.script([text_reply("after")])
    assert session.send("again").text == "after"


class Caught(Exception):
    pass


def raise_caught(signum, frame):
    raise Caught(signum)


def test_a_python_handler_of_any_signal_runs_while_a_send_waits(provider, workspace):
    """Each signal Python can give a handler (but those a C handler holds, whose handler Python
    could not put back), one after another: its handler runs while the send waits, not when the
    answer comes. Every standard signal, and real-time ones drawn at random (each costs a wait
    of the caller's signal check, and they differ only in number)."""
    catchable = [
        sig
        for sig in sorted(signal.valid_signals())
        if sig not in (signal.SIGINT, signal.SIGKILL, signal.SIGSTOP)
        and signal.getsignal(sig) is not None
    ]
    standard = [sig for sig in catchable if sig < signal.SIGRTMIN]
    real_time = [sig for sig in catchable if sig >= signal.SIGRTMIN]
    assert len(standard) > 20 and len(real_time) > 20
    seed = random.randrange(1 << 32)
    handled = standard + random.Random(seed).sample(real_time, 6)
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    started = time.monotonic()
    for sig in handled:
        before = signal.signal(sig, raise_caught)
        try:
            provider.script([text_reply("too late", delay_ms=3000)])
            asked = len(provider.requests())
            sent = {}

            def kill(sig=sig, asked=asked):
                while len(provider.requests()) == asked:
                    time.sleep(0.002)
                sent["at"] = time.monotonic()
                os.kill(os.getpid(), sig)

            thread = threading.Thread(target=kill, daemon=True)
            thread.start()
            with pytest.raises(Caught) as caught:
                session.send("wait for it")
            ended = time.monotonic()
            thread.join(timeout=10)
        finally:
            signal.signal(sig, before)
        assert caught.value.args == (sig,)
        assert ended - sent["at"] < 2, (sig, seed)
    assert time.monotonic() - started < 60
    provider.script([text_reply("after")])
    assert session.send("again").text == "after"


def test_a_ctrl_c_handler_that_does_not_raise_runs_while_a_send_waits(provider, workspace):
    """A host's own SIGINT handler runs while the send waits; when it raises nothing, the send
    goes on to its answer."""
    ran = []
    signal.signal(signal.SIGINT, lambda signum, frame: ran.append(time.monotonic()))
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    provider.script([text_reply("answered", delay_ms=2000)])
    thread, sent = interrupt_when(lambda: bool(provider.requests()))
    assert session.send("wait for it").text == "answered"
    ended = time.monotonic()
    thread.join(timeout=10)
    assert len(ran) == 1
    assert ran[0] - sent["at"] < ended - sent["at"] - 0.5  # run at once, not at the end


def test_a_send_answers_with_ctrl_c_ignored(provider, workspace):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    provider.script([text_reply("one"), text_reply("two")])
    assert session.send("first").text == "one"
    os.kill(os.getpid(), signal.SIGINT)  # ignored: nothing happens
    assert session.send("second").text == "two"


FORK_CHILD = r"""
import multiprocessing, os, sys, time
sys.path.insert(0, {tests!r})
from scripted import config_text
import kelvra_code

agent = kelvra_code.Agent.create(config_text({url!r}))
session = agent.session({ws!r}, permissive=True)
assert session.send("first").text == "one"


def use():
    started = time.monotonic()
    try:
        session.send("in the child")
        print("WORKED")
    except RuntimeError as e:
        print("FAILED", round(time.monotonic() - started, 3), e)
    sys.stdout.flush()
    os._exit(0)


pid = os.fork()
if pid == 0:
    use()
os.waitpid(pid, 0)
process = multiprocessing.get_context("fork").Process(target=use)
process.start()
process.join(30)
print("JOINED", process.exitcode)
"""


def test_a_forked_child_fails_at_once_with_a_clear_error(provider, workspace):
    from helpers import run_python

    provider.script([text_reply("one")])
    code = FORK_CHILD.format(tests=os.path.dirname(__file__), url=provider.url, ws=str(workspace))
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    failed = [line for line in lines if line.startswith("FAILED")]
    assert len(failed) == 2, done.stdout
    for line in failed:
        assert float(line.split()[1]) < AT_ONCE
        assert "forked" in line and "spawn" in line
    assert "JOINED 0" in lines


def waiting_calls():
    """Each Python call that waits on the engine, as (name, prepare): `prepare(provider, session,
    workspace)` returns (ready, call, after): `ready()` holds once the call is surely waiting,
    `call()` makes it, and `after()` lets what it waited for go."""
    from kelvra_code import AgentSlot, Orchestrator, SessionQueueConfig, SubAgentConfig

    def slow_model(provider):
        provider.script([text_reply("too late", delay_ms=20000)] * 4)
        return lambda: bool(provider.requests())

    def sub_agent(provider, session, workspace):
        orch = Orchestrator.create(session_agent[0])
        handle = orch.spawn_subagent(
            SubAgentConfig("general", "wait", permissive=True, workspace=str(workspace))
        )
        return orch, handle

    def wait_all(provider, session, workspace):
        ready = slow_model(provider)
        orch, handle = sub_agent(provider, session, workspace)
        return ready, orch.wait_all, handle.cancel

    def handle_wait(provider, session, workspace):
        ready = slow_model(provider)
        orch, handle = sub_agent(provider, session, workspace)
        return ready, handle.wait, lambda: orch

    def event_recv(provider, session, workspace):
        slow_model(provider)
        orch, handle = sub_agent(provider, session, workspace)
        events = handle.events()
        calling = threading.Event()

        def call():
            # What came so far is read at once; then the stream is quiet while the model waits.
            while not provider.requests() or events.recv(timeout_ms=50) is not None:
                pass
            calling.set()
            events.recv(timeout_ms=20000)

        return settled(calling.is_set), call, handle.cancel

    def orchestrator_team(provider, session, workspace):
        ready = slow_model(provider)
        orch = Orchestrator.create(session_agent[0])
        slots = [AgentSlot("general", "", role="lead"), AgentSlot("general", "")]
        return ready, lambda: orch.run_team("goal", str(workspace), slots), lambda: None

    def submit(provider, session, workspace, batch=False):
        queued = session_agent[0].session(
            str(workspace), queue_config=SessionQueueConfig(), permissive=True
        )
        entered, gate = threading.Event(), threading.Event()

        def command():
            entered.set()
            gate.wait(20)
            return 1

        if batch:
            call = lambda: queued.submit_batch("execute", [command, command])  # noqa: E731
        else:
            call = lambda: queued.submit("execute", command)  # noqa: E731
        return settled(entered.is_set), call, gate.set

    return [
        ("Orchestrator.wait_all", wait_all),
        ("SubAgentHandle.wait", handle_wait),
        ("SubAgentEventStream.recv", event_recv),
        ("Orchestrator.run_team", orchestrator_team),
        ("Session.submit", submit),
        ("Session.submit_batch", lambda p, s, w: submit(p, s, w, batch=True)),
    ]


def settled(condition, after=0.1):
    """Holds once `condition` has held for `after` seconds: the call it marks is then inside its
    wait, not about to start it."""
    since = {}

    def ready():
        if not condition():
            return False
        since.setdefault("at", time.monotonic())
        return time.monotonic() - since["at"] >= after

    return ready


# The agent of the session under test, for the calls that make objects of their own from it.
session_agent = [None]


@pytest.mark.parametrize("name,prepare", waiting_calls(), ids=[n for n, _ in waiting_calls()])
def test_ctrl_c_ends_every_waiting_call_at_once(provider, workspace, name, prepare):
    agent = Agent.create(provider.config())
    session_agent[0] = agent
    session = agent.session(str(workspace), permissive=True)
    ready, call, after = prepare(provider, session, workspace)
    # A sub-agent reaches its model before the call that waits on it is made: the interrupt must
    # not come before the call (and escape this test).
    calling = threading.Event()
    thread, sent = interrupt_when(settled(lambda: calling.is_set() and ready()))
    try:
        with pytest.raises(KeyboardInterrupt):
            calling.set()
            call()
        ended = time.monotonic()
        thread.join(timeout=10)
        assert ended - sent["at"] < AT_ONCE, name
    finally:
        after()
        session_agent[0] = None
    # The engine goes on serving: the session answers its next prompt.
    provider.script([text_reply("after")])
    assert session.send("again").text == "after"


# How soon a run waiting in a host's handler ends after a cancel or a Ctrl-C.
HANDLER_AT_ONCE = 0.5


@pytest.mark.parametrize("stop", ["cancel", "SIGINT"])
@pytest.mark.parametrize("how", ["send", "stream", "async stream", *RUNS[2:]])
@pytest.mark.parametrize("waiter", ["pre_tool_use", "pre_prompt", "confirmer"])
def test_a_run_waiting_in_a_python_handler_ends_at_once(
    provider, workspace, waiter, how, stop, capfd
):
    """The handler waits for its user (here: for the test) far longer than the run may: a cancel
    or a Ctrl-C ends the run at once all the same, the handler's late answer is dropped (what it
    let through never runs) and nothing is logged as a failure, not even when the hook's own
    time-out passes later. The handler itself is the host's and finishes in its own time."""
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    entered, release = threading.Event(), threading.Event()
    late = []

    def handler(event):
        if release.is_set():
            return None
        entered.set()
        release.wait(30)
        late.append(event["event_type"])
        return None  # "yes": too late to count

    if waiter == "pre_prompt":
        session.register_hook("wait", "pre_prompt", handler=handler, config={"timeout_ms": 4000})
        provider.script([text_reply("too late")])
    else:
        # The confirmer is the README's: one tool, asked before each of its calls.
        matcher = {"tool": "write"} if waiter == "confirmer" else None
        hook_id = "confirm" if waiter == "confirmer" else "wait"
        session.register_hook(
            hook_id, "pre_tool_use", matcher, config={"timeout_ms": 4000}, handler=handler
        )
        call = (
            tool_reply("write", {"file_path": "late.txt", "content": "x"})
            if waiter == "confirmer"
            else tool_reply("bash", {"command": f"touch {workspace / 'late.txt'}"})
        )
        provider.script([call, text_reply("too late")])
    capfd.readouterr()
    sent = {}

    def stop_when_waiting():
        entered.wait(20)
        sent["at"] = time.monotonic()
        if stop == "cancel":
            sent["cancelled"] = session.cancel()
        else:
            os.kill(os.getpid(), signal.SIGINT)

    stopper = threading.Thread(target=stop_when_waiting, daemon=True)
    stopper.start()
    raised = None
    try:
        if how == "async stream":
            asyncio.run(read_all(session.stream("wait for it")))
        elif how.startswith("stream"):
            paired(run_of(session, how), cancelled=True)
        else:
            run_of(session, how)
    except (KeyboardInterrupt, CancelledError) as e:
        raised = type(e)
    ended = time.monotonic()
    stopper.join(timeout=10)
    assert entered.is_set() and "at" in sent
    took = ended - sent["at"]
    assert took < HANDLER_AT_ONCE, f"{waiter} {how} {stop}: ended {took:.3f} s after the stop"
    if stop == "SIGINT":
        assert raised is KeyboardInterrupt
        if how == "async stream":
            # asyncio's own Ctrl-C cancels the awaiting task, which leaves the run going.
            assert session.cancel() is True
    else:
        assert sent["cancelled"] is True
        assert raised is (
            None if how.startswith("stream") or how == "async stream" else CancelledError
        )
    release.set()
    deadline = time.monotonic() + 20
    while not late and time.monotonic() < deadline:
        time.sleep(0.01)
    assert late, "the handler finished in its own time"
    provider.script([text_reply("after")])
    assert session.send("again").text == "after"
    assert not (workspace / "late.txt").exists()  # the late "yes" let nothing through
    err = capfd.readouterr().err
    assert not WARNING_LINE.search(err), err
