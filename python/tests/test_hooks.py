"""Python hook handlers: registration and its argument checks, what the replies do to a run of
the scripted model, the threads handlers run on, what a handler may call back into, time-outs,
and many sessions with handlers at once."""

import threading
import time

import pytest

from kelvra_code import Agent
from helpers import paired, run_python
from scripted import provider, start_provider, stop_provider, text_reply, tool_reply  # noqa: F401


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


@pytest.fixture
def session(provider, workspace):
    return Agent.create(provider.config()).session(str(workspace), permissive=True)


def write_turn(provider, name="marker.txt", answer="done"):
    """Scripts one prompt in which the model writes a file, then answers."""
    provider.script(
        [tool_reply("write", {"file_path": name, "content": "written"}), text_reply(answer)]
    )


def tool_results(provider):
    last = provider.requests()[-1]["json"]["messages"]
    return [
        block
        for message in last
        for block in message["content"]
        if isinstance(block, dict) and block.get("type") == "tool_result"
    ]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (
            {"event_type": "PRE_TOOL_USE"},
            ValueError,
            r"^Invalid hook event type: 'PRE_TOOL_USE'\. Expected one of: pre_tool_use, post_tool_use, "
            r"generate_start, generate_end, session_start, session_end, skill_load, skill_unload, "
            r"pre_prompt, post_response, on_error$",
        ),
        ({"event_type": " pre_tool_use"}, ValueError, "^Invalid hook event type: ' pre_tool_use'"),
        # The event type is checked before the dicts are read.
        ({"event_type": "nope", "matcher": {"tool": None}}, ValueError, "^Invalid hook event type"),
        ({"event_type": 5}, TypeError, "event_type"),
        ({"matcher": "tool"}, TypeError, "matcher"),
        ({"config": ["priority"]}, TypeError, "config"),
        ({"matcher": {"tool": None}}, TypeError, "^'NoneType' object cannot be converted"),
        ({"matcher": {"skill": 3}}, TypeError, "^'int' object cannot be converted"),
        ({"config": {"async_execution": 1}}, TypeError, "^'int' object cannot be converted"),
        ({"config": {"priority": 2**31}}, OverflowError, None),
        ({"config": {"priority": -(2**31) - 1}}, OverflowError, None),
        ({"config": {"timeout_ms": -1}}, OverflowError, None),
        ({"config": {"timeout_ms": 2**64}}, OverflowError, None),
        ({"config": {"max_retries": 2**32}}, OverflowError, None),
        ({"config": {"priority": 1.5}}, TypeError, None),
    ],
)
def test_a_bad_argument_raises_and_registers_nothing(session, kwargs, error, message):
    arguments = {"hook_id": "h", "event_type": "pre_tool_use"} | kwargs
    with pytest.raises(error, match=message):
        session.register_hook(**arguments)
    assert session.hook_count() == 0


def test_hooks_count_with_or_without_handler_and_unregister_says_whether_one_was_there(session):
    assert session.hook_count() == 0
    assert session.register_hook("a", "pre_tool_use") is None
    session.register_hook(
        "b",
        "on_error",
        {},
        {
            "priority": -(2**31),
            "timeout_ms": 2**64 - 1,
            "async_execution": False,
            "max_retries": 2**32 - 1,
            "other": object(),
        },
        lambda event: None,
    )
    assert session.hook_count() == 2
    session.register_hook("a", "post_response")  # the same id replaces
    assert session.hook_count() == 2
    assert session.unregister_hook("never") is False
    assert session.unregister_hook("a") is True
    assert session.unregister_hook("a") is False
    assert session.hook_count() == 1


UNREADABLE = "Hook 'guard' failed: Python hook handler returned an unreadable reply: "


@pytest.mark.parametrize(
    "reply, runs, reason",
    [
        ({"action": "block"}, False, "Blocked by hook"),
        ({"action": "block", "reason": "not here"}, False, "not here"),
        ({"action": "block", "reason": 5}, False, "Blocked by hook"),
        ({"action": "continue"}, True, None),
        ({"action": "skip"}, True, None),
        ({"action": "retry", "delay_ms": 1}, True, None),
        (None, True, None),
        # A guard whose reply cannot be read blocks, naming the reply.
        ({"action": "Block"}, False, UNREADABLE + "{'action': 'Block'}"),
        ({"action": 1}, False, UNREADABLE + "{'action': 1}"),
        ({"reason": "no action"}, False, UNREADABLE + "{'reason': 'no action'}"),
        ("block", False, UNREADABLE + "'block'"),
        (["block"], False, UNREADABLE + "['block']"),
    ],
)
def test_the_reply_decides_whether_the_tool_runs(provider, session, workspace, reply, runs, reason):
    seen = []

    def handler(event):
        seen.append(event)
        return reply

    session.register_hook("guard", "pre_tool_use", handler=handler)
    write_turn(provider)
    assert session.send("write the marker").text == "done"
    assert (workspace / "marker.txt").exists() is runs
    [result] = tool_results(provider)
    if runs:
        assert not result.get("is_error")
    else:
        assert result["is_error"] is True
        assert result["content"].startswith(f"Tool 'write' blocked by hook: {reason}")
    [event] = seen
    assert list(event) == ["event_type", "payload"]
    assert event["event_type"] == "pre_tool_use"
    assert event["payload"]["tool"] == "write"
    assert event["payload"]["args"] == {"file_path": "marker.txt", "content": "written"}
    assert event["payload"]["session_id"] == session.session_id


class Boom(Exception):
    pass


def raising(event):
    raise Boom("no luck")


def typo_guard(event):
    # "arguments" for "args": the guard raises KeyError before it can decide.
    if "rm" in event["payload"]["arguments"]["command"]:
        return {"action": "block", "reason": "no rm"}
    return None


@pytest.mark.parametrize(
    "handler, error",
    [
        (typo_guard, "Python hook handler raised KeyError: 'arguments'"),
        (raising, "Python hook handler raised Boom: no luck"),
        (
            lambda: None,
            "Python hook handler raised TypeError: <lambda>() takes 0 positional "
            "arguments but 1 was given",
        ),
        (
            lambda event, extra: None,
            "Python hook handler raised TypeError: <lambda>() missing 1 "
            "required positional argument: 'extra'",
        ),
        (42, "Python hook handler raised TypeError: 'int' object is not callable"),
    ],
)
def test_a_guard_that_fails_blocks_the_call_and_the_run_goes_on(
    provider, session, workspace, handler, error
):
    important = workspace / "important"
    important.mkdir()
    (important / "keep.txt").write_text("keep")
    session.register_hook("guard", "pre_tool_use", handler=handler)
    provider.script([tool_reply("bash", {"command": "rm -rf important"}), text_reply("done")])
    assert session.send("clean up").text == "done"
    assert (important / "keep.txt").read_text() == "keep"
    [result] = tool_results(provider)
    assert result["is_error"] is True
    assert result["content"] == f"Tool 'bash' blocked by hook: Hook 'guard' failed: {error}"


@pytest.mark.parametrize(
    "event_type", ["post_tool_use", "generate_start", "generate_end", "post_response"]
)
def test_a_failing_handler_of_an_event_that_cannot_block_stops_nothing(
    provider, session, workspace, event_type
):
    called = threading.Event()

    def handler(event):
        called.set()
        raise Boom("observer broke")

    session.register_hook("observer", event_type, handler=handler)
    write_turn(provider)
    assert session.send("write").text == "done"
    assert (workspace / "marker.txt").exists()
    assert not tool_results(provider)[0].get("is_error")
    assert called.wait(20)


def test_a_raising_guard_is_logged_as_an_error_with_its_exception(provider, tmp_path):
    write_turn(provider)
    code = f"""
import kelvra_code
session = kelvra_code.Agent.create({provider.config()!r}).session({str(tmp_path)!r},
                                                                   permissive=True)
def handler(event):
    raise KeyError("missing thing")
session.register_hook("guard", "pre_tool_use", handler=handler)
print(session.send("go").text)
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    [line] = [line for line in result.stderr.splitlines() if "KeyError" in line]
    assert "ERROR" in line and "Hook 'guard' failed" in line
    assert "KeyError: 'missing thing'" in line
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "marker.txt").exists()


@pytest.mark.parametrize(
    "first, second_runs",
    [
        ({"action": "continue"}, True),
        (None, True),
        ({"action": "skip"}, False),
        ({"action": "retry"}, False),
    ],
)
def test_skip_and_retry_end_the_dispatch_before_later_hooks(
    provider, session, workspace, first, second_runs
):
    order = []

    def early(event):
        order.append("early")
        return first

    def late(event):
        order.append("late")
        return {"action": "block", "reason": "late said no"}

    # Lower priority runs first, whatever the registration order.
    session.register_hook("late", "pre_tool_use", config={"priority": 20}, handler=late)
    session.register_hook("early", "pre_tool_use", config={"priority": 10}, handler=early)
    write_turn(provider)
    session.send("write")
    assert order == (["early", "late"] if second_runs else ["early"])
    assert (workspace / "marker.txt").exists() is not second_runs


def test_matchers_narrow_the_hook(provider, session, workspace):
    calls = []

    def recorder(name):
        def handler(event):
            calls.append(name)

        return handler

    session.register_hook("bash-only", "pre_tool_use", {"tool": "bash"}, handler=recorder("bash"))
    session.register_hook(
        "write-only", "pre_tool_use", {"tool": "write"}, handler=recorder("write")
    )
    session.register_hook("txt", "pre_tool_use", {"path_pattern": "*.txt"}, handler=recorder("txt"))
    session.register_hook("py", "pre_tool_use", {"path_pattern": "*.py"}, handler=recorder("py"))
    session.register_hook("empty", "pre_tool_use", {}, handler=recorder("empty"))
    session.register_hook("unknown", "pre_tool_use", {"colour": "red"}, handler=recorder("unknown"))
    session.register_hook("other", "post_response", handler=recorder("other-type"))
    write_turn(provider)
    session.send("write")
    assert sorted(c for c in calls if c != "other-type") == ["empty", "txt", "unknown", "write"]


def test_a_second_registration_without_handler_keeps_the_first_handler(
    provider, session, workspace
):
    session.register_hook("guard", "pre_tool_use", handler=lambda e: {"action": "block"})
    session.register_hook("guard", "pre_tool_use", config={"priority": 5})
    write_turn(provider)
    session.send("write")
    assert not (workspace / "marker.txt").exists()
    # Unregistering detaches the handler too: a new hook under the id has none.
    assert session.unregister_hook("guard") is True
    session.register_hook("guard", "pre_tool_use")
    write_turn(provider)
    session.send("write")
    assert (workspace / "marker.txt").exists()


def test_other_event_types_reach_their_handlers_on_engine_threads(provider, session):
    seen = {}
    lock = threading.Lock()

    def handler(event):
        with lock:
            seen.setdefault(event["event_type"], []).append(
                (threading.get_ident(), event["payload"])
            )

    for event_type in (
        "pre_prompt",
        "generate_start",
        "generate_end",
        "post_tool_use",
        "post_response",
    ):
        session.register_hook(event_type, event_type, handler=handler)
    write_turn(provider)
    session.send("write it")
    deadline = time.monotonic() + 20
    while "post_response" not in seen or "post_tool_use" not in seen:  # both run detached
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert seen["pre_prompt"][0][1]["prompt"] == "write it"
    assert len(seen["generate_start"]) == 2
    main = threading.get_ident()
    assert all(ident != main for calls in seen.values() for ident, _ in calls)


def test_the_vocabulary_only_events_never_fire_for_a_python_host(provider, workspace, tmp_path):
    """session_start, session_end, skill_load and skill_unload register, as the README says, and
    reach no handler over a session's whole life: opened with a skill, a tool call, dropped."""
    skill = tmp_path / "skills" / "notes"
    skill.mkdir(parents=True)
    (skill / "SKILL.md").write_text("---\nname: notes\ndescription: Notes.\n---\nTake notes.\n")
    fired = []
    session = Agent.create(provider.config()).session(
        str(workspace), permissive=True, skill_dirs=[str(tmp_path / "skills")]
    )
    vocabulary = ("session_start", "session_end", "skill_load", "skill_unload")
    for event_type in vocabulary:
        session.register_hook(event_type, event_type, handler=fired.append)
    session.register_hook("generate_start", "generate_start", handler=fired.append)
    assert session.hook_count() == 5
    provider.script([tool_reply("skill", {"skill_name": "notes"}), text_reply("done")])
    assert session.send("use the notes skill").text == "done"
    del session
    import gc

    gc.collect()
    time.sleep(0.1)  # what a dropped session would fire, detached, has come by now
    assert {event["event_type"] for event in fired} == {"generate_start"}


def blocking_answer(event):
    return {"action": "block", "reason": "no prompts today"}


def raising_answer(event):
    raise KeyError("promt")


@pytest.mark.parametrize("handler", [blocking_answer, raising_answer])
def test_a_pre_prompt_handler_cannot_stop_the_prompt(provider, session, workspace, handler):
    # As the documentation says: its block is logged and the turn goes on.
    session.register_hook("gate", "pre_prompt", handler=handler)
    write_turn(provider, answer="went on")
    assert session.send("write it").text == "went on"
    assert (workspace / "marker.txt").exists()


def test_an_async_hook_is_not_waited_for_and_its_answer_ignored(provider, session, workspace):
    called = threading.Event()

    def handler(event):
        called.set()
        return {"action": "block"}

    session.register_hook(
        "later", "pre_tool_use", config={"async_execution": True}, handler=handler
    )
    write_turn(provider)
    session.send("write")
    assert (workspace / "marker.txt").exists()
    assert called.wait(20)


def test_a_guard_that_does_not_answer_in_time_blocks_and_the_run_goes_on(
    provider, session, workspace
):
    release = threading.Event()
    entered = threading.Event()

    def stuck(event):
        entered.set()
        release.wait(60)
        return None

    session.register_hook("stuck", "pre_tool_use", config={"timeout_ms": 200}, handler=stuck)
    write_turn(provider)
    started = time.monotonic()
    try:
        assert session.send("write").text == "done"
        assert time.monotonic() - started < 30
        assert entered.is_set()
        assert not (workspace / "marker.txt").exists()
        assert (
            tool_results(provider)[0]["content"]
            == "Tool 'write' blocked by hook: Hook 'stuck' did not answer within 200 ms"
        )
    finally:
        release.set()


def test_a_handler_may_read_the_session_but_not_wait_on_it(provider, session, tmp_path):
    outcome = {}

    def handler(event):
        outcome["hooks"] = session.hook_count()
        outcome["history"] = [m["role"] for m in session.history()]
        outcome["commands"] = len(session.list_commands())
        outcome["tasks"] = session.list_scheduled_tasks()
        session.register_hook("added-inside", "post_response")
        for name, call in (
            ("send", lambda: session.send("again")),
            ("bash", lambda: session.bash("true")),
        ):
            try:
                call()
            except BaseException as e:  # the refusal derives from BaseException
                outcome[name] = e
        return None

    session.register_hook("inside", "pre_tool_use", handler=handler)
    write_turn(provider)
    assert session.send("write").text == "done"
    assert outcome["hooks"] == 1 and session.hook_count() == 2
    assert outcome["history"] == []  # the run's own history is stored when it ends
    assert outcome["commands"] == 12 and outcome["tasks"] == []
    for name in ("send", "bash"):
        assert type(outcome[name]).__name__ == "PanicException", outcome[name]
        assert "must not call a method that waits" in str(outcome[name])
    assert len(provider.requests()) == 2


def test_eight_threads_each_drive_a_session_with_a_hook_on_every_tool_call(tmp_path):
    threads, turns = 8, 50
    providers = [start_provider() for _ in range(threads)]
    try:
        failures = []
        counts = [0] * threads

        def drive(index):
            try:
                provider = providers[index]
                workspace = tmp_path / f"ws{index}"
                workspace.mkdir()
                session = Agent.create(provider.config()).session(str(workspace), permissive=True)

                def hook(event):
                    counts[index] += 1
                    name = event["payload"]["args"]["file_path"]
                    # Every other call is blocked; the model sees which.
                    if int(name.split(".")[0][1:]) % 2:
                        return {"action": "block", "reason": f"odd {name}"}
                    return None

                session.register_hook("every-call", "pre_tool_use", handler=hook)
                script = []
                for turn in range(turns):
                    script += [
                        tool_reply(
                            "write", {"file_path": f"f{turn}.txt", "content": f"{index}:{turn}"}
                        ),
                        text_reply(f"answer {index}:{turn}"),
                    ]
                provider.script(script)
                for turn in range(turns):
                    result = session.send(f"turn {turn}")
                    assert result.text == f"answer {index}:{turn}"
                    assert result.tool_calls_count == 1
                for turn in range(turns):
                    path = workspace / f"f{turn}.txt"
                    if turn % 2:
                        assert not path.exists()
                    else:
                        assert path.read_text() == f"{index}:{turn}"
                assert len(session.history()) == 4 * turns
            except BaseException as e:  # reported by the main thread
                failures.append((index, repr(e)))

        workers = [threading.Thread(target=drive, args=(i,), daemon=True) for i in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=300)
        assert not any(worker.is_alive() for worker in workers), "deadlock or hang"
        assert failures == []
        assert counts == [turns] * threads
    finally:
        for server in providers:
            stop_provider(server)


class Handler:
    def __call__(self, *args):
        return None


def test_the_session_lets_go_of_handlers_it_no_longer_holds(session):
    import gc
    import weakref

    hook, replaced, command = Handler(), Handler(), Handler()
    refs = [weakref.ref(hook), weakref.ref(replaced), weakref.ref(command)]
    session.register_hook("h", "pre_tool_use", handler=hook)
    session.register_hook("r", "pre_tool_use", handler=replaced)
    session.register_command("c", "d", command)
    del hook, replaced, command
    gc.collect()
    assert all(ref() is not None for ref in refs)
    session.unregister_hook("h")
    session.register_hook("r", "pre_tool_use", handler=Handler())
    session.register_command("c", "d", Handler())
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]


def test_dropping_the_session_releases_its_handlers(provider, tmp_path):
    import gc
    import weakref

    session = Agent.create(provider.config()).session(str(tmp_path))
    hook, command = Handler(), Handler()
    refs = [weakref.ref(hook), weakref.ref(command)]
    session.register_hook("h", "pre_tool_use", handler=hook)
    session.register_command("c", "d", command)
    del hook, command, session
    deadline = time.monotonic() + 20
    while any(ref() is not None for ref in refs):
        assert time.monotonic() < deadline
        gc.collect()
        time.sleep(0.01)


def test_a_hook_blocks_a_tool_of_a_streamed_run(provider, session, workspace):
    threads = []

    def handler(event):
        threads.append(threading.get_ident())
        return {"action": "block", "reason": "not while streaming"}

    session.register_hook("guard", "pre_tool_use", handler=handler)
    write_turn(provider)
    events = paired(session.stream("write"))
    assert events[-1].event_type == "end" and events[-1].text == "done"
    assert not (workspace / "marker.txt").exists()
    assert (
        tool_results(provider)[0]["content"] == "Tool 'write' blocked by hook: not while streaming"
    )
    assert len(threads) == 1 and threads[0] != threading.get_ident()


def test_a_host_asks_its_user_before_a_call_with_allow_and_a_hook(provider, workspace):
    """The way a host confirms calls: the tools allowed (permissive here), and a pre_tool_use
    handler that asks its user, letting through what they accept and blocking the rest. A call
    the session's rules leave to a confirmation ("ask") is not answered by the hook: a Python
    host has no confirmation channel, so the call is refused even after the hook let it go."""
    agent = Agent.create(provider.config())
    answers = {"yes.txt": True, "no.txt": False}
    asked = []

    def confirm(event):
        name = event["payload"]["args"]["file_path"]
        asked.append(name)
        if answers[name]:
            return None
        return {"action": "block", "reason": "the user said no"}

    confirmed = agent.session(str(workspace), permissive=True)
    confirmed.register_hook("confirm", "pre_tool_use", handler=confirm)
    provider.script(
        [
            tool_reply("write", {"file_path": "yes.txt", "content": "x"}),
            tool_reply("write", {"file_path": "no.txt", "content": "x"}),
            text_reply("done"),
        ]
    )
    assert confirmed.send("write both").text == "done"
    assert asked == ["yes.txt", "no.txt"]
    assert (workspace / "yes.txt").exists() and not (workspace / "no.txt").exists()
    refused = tool_results(provider)[-1]
    assert refused["content"] == "Tool 'write' blocked by hook: the user said no"

    # Rules that ask: the hook is asked, and the call is refused all the same, saying how a host
    # asks instead.
    asked.clear()
    asking = agent.session(str(workspace))
    asking.register_hook("confirm", "pre_tool_use", handler=confirm)
    write_turn(provider, name="yes.txt")
    assert asking.send("write it").text == "done"
    assert asked == ["yes.txt"]
    [result] = tool_results(provider)[-1:]
    assert result["is_error"] is True
    assert "registers a pre_tool_use hook" in result["content"]
