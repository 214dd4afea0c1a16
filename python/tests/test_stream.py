"""Streamed runs: AgentEvent and EventType, EventStream read by `for` and `async for`, slow,
late and abandoned readers, and cancellation, against the scripted provider server."""

import asyncio
import concurrent.futures
import gc
import subprocess
import threading
import time

import pytest

import kelvra_code
from kelvra_code import Agent, AgentEvent, EventStream, EventType
from helpers import paired, run_python, tool_result_text
from scripted import provider, start_provider, stop_provider, text_reply, tool_reply  # noqa: F401


ONE_READER = "a stream has one reader: this one is being read by another thread"


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    subprocess.run(["git", "init", "-q", str(ws)], check=True)
    return ws


@pytest.fixture
def agent(provider):
    return Agent.create(provider.config())


@pytest.fixture
def session(agent, workspace):
    return agent.session(str(workspace), permissive=True)


def chunked_reply(text, chunk=1, event_delay_ms=0):
    reply = text_reply(text)
    reply["anthropic"]["chunk"] = chunk
    if event_delay_ms:
        reply["event_delay_ms"] = event_delay_ms
    return reply


def kinds(events):
    return [e.event_type for e in events]


def test_for_yields_the_run_in_order_then_stops(provider, session):
    provider.script([text_reply("Hello, streaming world.", input_tokens=12, output_tokens=7)])
    stream = session.stream("Say hello.")
    assert isinstance(stream, EventStream)
    assert iter(stream) is stream
    events = paired(stream)
    assert all(isinstance(e, AgentEvent) for e in events)
    types = kinds(events)
    assert types[:2] == ["start", "turn_start"] and types[-2:] == ["turn_end", "end"]
    assert set(types[2:-2]) == {"text_delta"} and len(types) > 5
    assert events[0].prompt == "Say hello."
    assert events[1].turn == 1 and events[-2].turn == 1
    assert (
        "".join(e.text for e in events if e.event_type == "text_delta") == "Hello, streaming world."
    )
    end = events[-1]
    assert end.text == "Hello, streaming world." and end.total_tokens == 19
    assert events[-2].total_tokens == 19
    # Every field the kind does not fill is None.
    assert end.tool_name is None and end.error is None and end.turn is None
    with pytest.raises(StopIteration, match="^stream exhausted$"):
        next(stream)
    with pytest.raises(StopIteration, match="^stream exhausted$"):
        next(stream)
    # A streamed run leaves the history as it was.
    assert session.history() == []


def test_tool_calls_stream_their_start_and_end(provider, session, workspace):
    provider.script(
        [
            tool_reply("bash", {"command": "echo made > f.txt; cat f.txt; exit 3"}),
            text_reply("done"),
        ]
    )
    events = paired(session.stream("Run it."))
    start = next(e for e in events if e.event_type == "tool_start")
    end = next(e for e in events if e.event_type == "tool_end")
    assert start.tool_name == "bash" and start.tool_id.startswith("toolu_")
    assert repr(start) == "AgentEvent(type='tool_start', tool='bash')"
    assert end.tool_id == start.tool_id and end.tool_name == "bash"
    assert "made" in end.tool_output and end.exit_code != 0
    assert kinds(events).count("turn_start") == 2 and events[-1].event_type == "end"
    assert (workspace / "f.txt").read_text() == "made\n"


def test_a_failing_run_ends_with_its_error_event(provider, agent, workspace):
    session = agent.session(str(workspace), permissive=True, circuit_breaker_threshold=1)
    failing = text_reply("never")
    failing["anthropic"]["error"] = {"type": "invalid_request_error", "message": "no such model"}
    provider.script([failing])
    events = paired(session.stream("Fail."))
    assert events[-1].event_type == "error"
    assert events[-1].error.startswith("LLM call failed") and events[-1].text is None
    assert repr(events[-1]) == "AgentEvent(type='error')"
    assert "end" not in kinds(events)


def test_event_types_are_the_lower_case_names():
    names = [
        "START",
        "TURN_START",
        "TEXT_DELTA",
        "TOOL_START",
        "TOOL_END",
        "TOOL_OUTPUT_DELTA",
        "TURN_END",
        "END",
        "ERROR",
        "CONFIRMATION_REQUIRED",
        "CONFIRMATION_RECEIVED",
        "CONFIRMATION_TIMEOUT",
        "EXTERNAL_TASK_PENDING",
        "EXTERNAL_TASK_COMPLETED",
        "PERMISSION_DENIED",
        "TOOL_INPUT_DELTA",
        "SUBAGENT_START",
        "SUBAGENT_PROGRESS",
        "SUBAGENT_END",
        "BTW_ANSWER",
        "UNKNOWN",
    ]
    assert [n for n in vars(EventType) if n.isupper()] == names
    for name in names:
        assert getattr(EventType, name) == name.lower()
    for cls in (EventType, AgentEvent, EventStream):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert "BlockingRecv" not in vars(kelvra_code)


def test_event_properties_are_read_only_and_repr_quotes_text(provider, session):
    provider.script([chunked_reply('say "hi"\n', chunk=20)])
    events = paired(session.stream("Quote."))
    delta = next(e for e in events if e.event_type == EventType.TEXT_DELTA)
    assert delta.text == 'say "hi"\n'
    assert repr(delta) == 'AgentEvent(type=\'text_delta\', text="say \\"hi\\"\\n")'
    assert repr(events[-1]) == f"AgentEvent(type='end', tokens={events[-1].total_tokens})"
    assert repr(events[0]) == "AgentEvent(type='start')"
    assert events[0].event_type == EventType.START and events[-1].event_type == EventType.END
    for name in ("event_type", "text", "question", "answer", "total_tokens"):
        with pytest.raises(AttributeError):
            setattr(delta, name, "x")
        with pytest.raises(AttributeError):
            delattr(delta, name)


def test_a_slash_command_streams_its_text_and_an_end(provider, session):
    events = paired(session.stream("/help"))
    assert kinds(events) == ["start", "text_delta", "end"]
    assert events[0].prompt == "/help"
    assert events[1].text == events[2].text and events[1].text
    assert events[2].total_tokens == 0
    assert provider.requests() == []


def test_a_history_given_replaces_the_sessions_own(provider, session):
    provider.script([text_reply("first"), text_reply("second")])
    session.send("one")
    paired(session.stream("two", history=[]))
    assert [m["role"] for m in provider.requests()[1]["json"]["messages"]] == ["user"]
    with pytest.raises(TypeError):
        session.stream("two", history=({"role": "user"},))
    with pytest.raises(TypeError, match="^Invalid history format: "):
        session.stream("two", history=[{"role": "user", "content": 5}])


def test_a_late_reader_gets_every_event_of_a_run_longer_than_the_channel(provider, session):
    text = "abcdefghij" * 100  # a thousand one-character deltas, four times the channel
    provider.script([chunked_reply(text)])
    stream = session.stream("Long.")
    time.sleep(0.5)  # the run fills the channel and waits for the reader
    events = paired(stream)
    assert "".join(e.text for e in events if e.event_type == "text_delta") == text
    assert events[-1].event_type == "end"


def test_an_abandoned_stream_does_not_stop_the_run(provider, session):
    provider.script([chunked_reply("x" * 1000), text_reply("after")])
    stream = session.stream("Long.")
    assert next(stream).event_type == "start"
    del stream
    # The abandoned run goes on to its end, then the next run of the session takes its turn.
    assert session.send("Next.").text == "after"
    assert len(provider.requests()) == 2


def test_a_stream_keeps_its_session_while_it_is_read(provider, agent, workspace):
    # A session that goes away cancels what it started; a stream still held is not something it
    # let go of, so `agent.session(ws).stream(prompt)` reads its run to the end.
    provider.script([chunked_reply("z" * 50, event_delay_ms=5)])
    session = agent.session(str(workspace), permissive=True)
    stream = session.stream("Go.")
    start = next(stream)
    assert start.event_type == "start"
    del session
    gc.collect()
    events = paired([start, *stream])
    assert events[-1].event_type == "end"
    assert "".join(e.text for e in events if e.event_type == "text_delta") == "z" * 50


def test_cancel_stops_a_streamed_run(provider, session):
    provider.script([chunked_reply("y" * 200, event_delay_ms=50)])
    stream = session.stream("Slow.")
    assert next(stream).event_type == "start"
    started = time.monotonic()
    threading.Timer(0.3, session.cancel).start()
    events = paired(stream, cancelled=True)
    assert time.monotonic() - started < 5
    # The run stops well before its 200 deltas; the stream ends when its channel closes, after
    # the last event the run sent, with neither "end" nor "error".
    assert "end" not in kinds(events) and len(events) < 150
    assert "error" not in kinds(events)
    assert {e.event_type for e in events} <= {
        getattr(EventType, n) for n in vars(EventType) if n.isupper()
    }
    with pytest.raises(StopIteration):
        next(stream)


def test_async_for_yields_the_same_run_and_ends(provider, session):
    provider.script([text_reply("Async hello.")])

    async def read():
        stream = session.stream("Say hello.")
        assert stream.__aiter__() is stream
        events = [event async for event in stream]
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            stream.__anext__()  # raises at once: no awaitable
        return events

    events = paired(asyncio.run(read()))
    assert kinds(events)[:2] == ["start", "turn_start"] and kinds(events)[-1] == "end"
    assert events[-1].text == "Async hello."


def test_two_streams_run_concurrently_while_the_event_loop_keeps_ticking(
    agent, provider, workspace
):
    provider.script(
        [chunked_reply("a" * 40, event_delay_ms=20), chunked_reply("b" * 40, event_delay_ms=20)]
    )
    first = agent.session(str(workspace), permissive=True)
    second = agent.session(str(workspace), permissive=True)

    async def read(stream):
        return [e async for e in stream]

    async def main():
        ticks = []
        stop = asyncio.Event()

        async def ticker():
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        tick_task = asyncio.create_task(ticker())
        started = time.monotonic()
        results = await asyncio.gather(read(first.stream("one")), read(second.stream("two")))
        elapsed = time.monotonic() - started
        stop.set()
        await tick_task
        return results, ticks, elapsed

    (one, two), ticks, elapsed = asyncio.run(main())
    one, two = paired(one), paired(two)
    texts = sorted(
        "".join(e.text for e in events if e.event_type == "text_delta") for events in (one, two)
    )
    assert texts == ["a" * 40, "b" * 40]
    # Each run takes about 40 x 20 ms; run one after the other they would take twice that.
    assert elapsed < 1.6 * 2
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    assert len(ticks) > 20 and max(gaps) < 0.5


ONE_TASK = "a stream has one reader: this one is being read by another task"


def test_a_second_task_reading_one_stream_gets_the_one_reader_error(provider, session):
    provider.script([late_reply("z" * 30)])

    async def main():
        stream = session.stream("Share.")
        first = [await stream.__anext__(), await stream.__anext__()]
        pending = asyncio.ensure_future(stream.__anext__())  # waits for the late reply
        await asyncio.sleep(0)

        async def second_reader():
            return [e async for e in stream]

        with pytest.raises(RuntimeError, match=f"^{ONE_TASK}$"):
            await asyncio.create_task(second_reader())
        # A `for` on another thread meanwhile is refused too.
        refused = {}

        def read_in_a_thread():
            try:
                next(stream)
            except RuntimeError as e:
                refused["error"] = str(e)

        thread = threading.Thread(target=read_in_a_thread)
        thread.start()
        await asyncio.to_thread(thread.join, 20)
        assert refused == {"error": ONE_TASK}
        # The first reader lost nothing to the refused ones.
        return first + [await pending] + [e async for e in stream]

    events = paired(asyncio.run(main()))
    assert "".join(e.text for e in events if e.event_type == "text_delta") == "z" * 30


class RefusingExecutor(concurrent.futures.ThreadPoolExecutor):
    """A default executor that takes no work: awaiting streams must not need its threads."""

    def submit(self, *args, **kwargs):
        raise AssertionError("a stream used the default executor")


def test_many_concurrent_streams_take_no_threads(agent, provider, workspace):
    count = 64
    provider.script([chunked_reply(f"<{i}>" * 3, event_delay_ms=2) for i in range(count)])
    sessions = [agent.session(str(workspace), permissive=True) for _ in range(count)]
    threads_before = threading.active_count()

    async def main():
        asyncio.get_running_loop().set_default_executor(RefusingExecutor(max_workers=1))
        streams = [s.stream(f"s{i}") for i, s in enumerate(sessions)]
        peak = threading.active_count()

        async def read(stream):
            nonlocal peak
            out = []
            async for event in stream:
                out.append(event)
                peak = max(peak, threading.active_count())
            return out

        return await asyncio.gather(*map(read, streams)), peak

    results, peak = asyncio.run(main())
    results = [paired(r) for r in results]
    texts = sorted("".join(e.text for e in r if e.event_type == "text_delta") for r in results)
    assert texts == sorted(f"<{i}>" * 3 for i in range(count))
    assert all(r[0].event_type == "start" and r[-1].event_type == "end" for r in results)
    assert peak == threads_before and threading.active_count() == threads_before


def test_a_fast_stream_lets_the_loop_run_its_other_tasks(provider, session):
    text = "q" * 3000
    provider.script([chunked_reply(text)])

    async def main():
        ticks = 0
        stop = False

        async def ticker():
            nonlocal ticks
            while not stop:
                ticks += 1
                await asyncio.sleep(0)

        tick_task = asyncio.create_task(ticker())
        seen = []
        async for event in session.stream("Fast."):
            seen.append((event, ticks))
        stop = True
        await tick_task
        return seen

    seen = asyncio.run(main())
    paired(e for e, _ in seen)
    assert "".join(e.text for e, _ in seen if e.event_type == "text_delta") == text
    # However fast the events come, the ticker runs while the stream is read.
    assert seen[-1][1] - seen[len(seen) // 2][1] > 1


def late_reply(text, delay_ms=1500):
    """One-character deltas that come only after a wait, once start and turn_start are out."""
    reply = chunked_reply(text)
    reply["delay_ms"] = delay_ms
    return reply


def test_a_cancelled_await_loses_no_event(provider, session):
    text = "abcdefghijklmnopqrst"
    provider.script([late_reply(text)])

    async def main():
        stream = session.stream("Slow.")
        got = [await stream.__anext__(), await stream.__anext__()]
        for _ in range(3):
            waiting = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
        # A wait that times out is a cancelled one too.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.01)
        got += [e async for e in stream]
        return got

    events = paired(asyncio.run(main()))
    assert kinds(events)[:2] == ["start", "turn_start"] and kinds(events)[-1] == "end"
    assert "".join(e.text for e in events if e.event_type == "text_delta") == text


@pytest.mark.parametrize("left", ["task", "bare future"])
def test_a_stream_outlives_its_event_loop_and_serves_the_next(provider, session, left):
    text = "0123456789" * 3
    provider.script([late_reply(text)])
    stream = session.stream("Across loops.")

    async def first():
        events = [await stream.__anext__(), await stream.__anext__()]

        async def wait_one():
            return await stream.__anext__()

        # Left waiting when the loop ends: asyncio.run cancels the task, or closes the loop
        # with the bare future still pending.
        if left == "task":
            asyncio.create_task(wait_one())
        else:
            asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0.05)
        return events

    async def rest():
        return [e async for e in stream]

    events = asyncio.run(first())
    events = paired(events + asyncio.run(rest()))
    assert kinds(events)[:2] == ["start", "turn_start"] and events[-1].event_type == "end"
    assert "".join(e.text for e in events if e.event_type == "text_delta") == text
    with pytest.raises(StopIteration):
        next(stream)


def test_a_stream_awaited_in_two_loops_at_once_is_refused(provider, session):
    provider.script([late_reply("w" * 10)])
    stream = session.stream("Two loops.")
    waiting = threading.Event()
    other = []

    def in_another_thread():
        async def read():
            other.extend([await stream.__anext__(), await stream.__anext__()])
            future = stream.__anext__()  # waits for the late reply
            waiting.set()
            other.extend([await future] + [e async for e in stream])

        asyncio.run(read())

    thread = threading.Thread(target=in_another_thread)
    thread.start()
    assert waiting.wait(20)

    async def meddle():
        with pytest.raises(
            RuntimeError, match="^EventStream is being awaited in another event loop$"
        ):
            stream.__anext__()

    asyncio.run(meddle())
    thread.join(timeout=20)
    assert not thread.is_alive() and paired(other)[-1].event_type == "end"
    assert "".join(e.text for e in other if e.event_type == "text_delta") == "w" * 10


def test_async_for_over_a_failing_run_ends_after_its_error(provider, agent, workspace):
    session = agent.session(str(workspace), permissive=True, circuit_breaker_threshold=1)
    failing = text_reply("never")
    failing["anthropic"]["error"] = {"type": "invalid_request_error", "message": "no such model"}
    provider.script([failing])

    async def read():
        stream = session.stream("Fail.")
        return [e async for e in stream]

    events = paired(asyncio.run(read()))
    assert events[-1].event_type == "error" and "end" not in kinds(events)


def test_anext_outside_an_event_loop_leaves_the_stream_usable(provider, session):
    provider.script([text_reply("still here")])
    stream = session.stream("Hi.")
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.__anext__()
    assert paired(stream)[-1].text == "still here"


def test_a_waiting_next_holds_the_stream(provider, session):
    provider.script([text_reply("late", delay_ms=2000)])
    stream = session.stream("Wait.")
    read = [next(stream), next(stream)]
    assert kinds(read) == ["start", "turn_start"]
    waiting = threading.Thread(target=lambda: read.append(next(stream)))
    waiting.start()
    # The waiting next holds the stream from the moment it starts until the late reply comes.
    deadline = time.monotonic() + 20
    while True:
        try:
            iter(stream)
        except RuntimeError:
            break
        assert time.monotonic() < deadline, "the waiting next never took the stream"
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match=f"^{ONE_READER}$"):
        next(stream)
    with pytest.raises(RuntimeError, match=f"^{ONE_READER}$"):
        iter(stream)
    waiting.join(timeout=10)
    assert paired([*read, *stream])[-1].event_type == "end"


def test_a_stream_read_by_two_threads_at_once_refuses_the_second(provider, session):
    provider.script([text_reply("late", delay_ms=2000)])
    stream = session.stream("Wait.")
    start = next(stream)
    assert start.event_type == "start"
    first, second = {}, {}
    reading = threading.Event()

    def read(into):
        try:
            events = []
            for event in stream:
                reading.set()
                events.append(event)
            into["events"] = events
        except RuntimeError as e:
            into["error"] = str(e)

    one = threading.Thread(target=read, args=(first,))
    one.start()
    assert reading.wait(timeout=20)  # the first thread holds the stream, waiting on the reply
    two = threading.Thread(target=read, args=(second,))
    two.start()
    two.join(timeout=20)
    one.join(timeout=20)
    assert second == {"error": ONE_READER}
    # The first reader lost nothing to the refused one.
    events = paired([start, *first["events"]])
    assert events[-1].event_type == "end" and events[-1].text == "late"


LEAD = '{"tasks": ["write the docs"]}'


@pytest.mark.parametrize("tool", ["task", "parallel_task", "run_team"])
def test_a_delegation_streams_its_subagents_inside_its_call(provider, session, tool):
    task = {"agent": "general", "description": "Look", "prompt": "look around"}
    if tool == "task":
        call = task
        # One child that lists the workspace, then answers.
        children = [tool_reply("ls", {}), text_reply("child done")]
        want = [("Look", "child done")]
    elif tool == "parallel_task":
        call = {"tasks": [task, {**task, "description": "Peek"}]}
        children = [text_reply("child done")] * 2  # the two ask at once: the same reply
        want = [("Look", "child done"), ("Peek", "child done")]
    else:
        call = {"goal": "document it"}
        children = [text_reply(LEAD), text_reply("docs written"), text_reply("APPROVED")]
        want = [("team-member", LEAD), ("team-member", "docs written"), ("team-member", "APPROVED")]
    provider.script([tool_reply(tool, call), *children, text_reply("parent done")])
    events = paired(session.stream("Delegate."))
    assert events[-1].event_type == "end" and events[-1].text == "parent done"
    # Everything of the sub-agents comes between the delegating call's start and end; the
    # children's own runs never read as the parent's (no second start, end or tool_start).
    outer = [i for i, e in enumerate(events) if e.tool_name == tool]
    assert [events[i].event_type for i in outer] == ["tool_start", "tool_end"]
    assert events[outer[1]].exit_code == 0
    inside = events[outer[0] + 1 : outer[1]]
    sub = [e for e in events if e.event_type.startswith("subagent_")]
    assert sub == [e for e in inside if e.event_type.startswith("subagent_")]
    assert kinds(events).count("start") == 1 and kinds(events).count("end") == 1
    assert kinds(events).count("tool_start") == 1
    starts = [e for e in sub if e.event_type == "subagent_start"]
    ends = {e.tool_id: e for e in sub if e.event_type == "subagent_end"}
    assert sorted((s.prompt, ends[s.tool_id].tool_output) for s in starts) == sorted(want)
    for start in starts:
        end = ends[start.tool_id]
        assert start.tool_id.startswith("task-") and start.text == "subagent-" + start.tool_id
        assert start.tool_name == end.tool_name == "general" and end.text == start.text
        assert end.exit_code == 0
        progress = [
            e.text.removeprefix(start.text + ": ")
            for e in sub
            if e.event_type == "subagent_progress" and e.tool_id == start.tool_id
        ]
        tool_turn = ["turn_start", "tool_start: ls", "turn_end", "tool_end: ls"]
        turns = (
            [*tool_turn, "turn_start", "turn_end"] if tool == "task" else ["turn_start", "turn_end"]
        )
        assert progress == ["agent_start", *turns, "agent_end"]


def test_a_refused_call_ends_the_start_it_streamed(provider, agent, session, tmp_path):
    # Blocked by a hook, denied by a rule: each call that started ends, failed, with its
    # refusal, and the model reads the same refusal.
    session.register_hook(
        "guard", "pre_tool_use", handler=lambda e: {"action": "block", "reason": "not now"}
    )
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "careful.md").write_text(
        "---\nname: careful\ndescription: No shell\npermissions:\n  deny: [bash]\n---\nBe careful.\n"
    )
    ws = tmp_path / "ws2"
    ws.mkdir()
    denied = agent.session_for_agent(str(ws), "careful", agent_dirs=[str(agents)])
    cases = [
        (session, "Tool 'bash' blocked by hook: not now"),
        (
            denied,
            "Permission denied: Tool 'bash' is blocked by permission policy. The deny rule "
            "`bash` covers every call of `bash`.",
        ),
    ]
    for target, refusal in cases:
        provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
        events = paired(target.stream("Run it."))
        end = next(e for e in events if e.event_type == "tool_end")
        assert (end.tool_name, end.exit_code, end.tool_output) == ("bash", 1, refusal)
        assert events[-1].event_type == "end"
        assert tool_result_text(provider.requests()[-1], end.tool_id) == refusal


def test_a_cancel_during_a_delegation_ends_its_subagent_then_its_call(provider, session):
    task = {"agent": "general", "description": "Wait", "prompt": "take your time"}
    provider.script([tool_reply("task", task), text_reply("never", delay_ms=20000)])
    events = []
    for event in session.stream("Delegate."):
        events.append(event)
        if event.event_type == "subagent_progress" and event.text.endswith(": turn_start"):
            session.cancel()  # while the sub-agent waits for its model
    paired(events, cancelled=True)
    ends = [e for e in events if e.event_type in ("subagent_end", "tool_end")]
    assert [(e.event_type, e.exit_code) for e in ends] == [("subagent_end", 1), ("tool_end", 1)]
    assert ends[0].tool_output == "Task failed: Operation cancelled by user"
    assert {"end", "error"}.isdisjoint(kinds(events))


PLANS = {
    # Two steps one after the other, the first with a tool call: three turns.
    "sequential": (
        '{"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "description": "list"}, '
        '{"id": "b", "description": "answer", "dependencies": ["a"]}]}',
        [tool_reply("ls", {}), text_reply("listed"), text_reply("done")],
        3,
        "done",
    ),
    # Two steps at once: their turns interleave.
    "parallel": (
        '{"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "description": "one"}, '
        '{"id": "b", "description": "two"}]}',
        [text_reply("step done"), text_reply("step done")],
        2,
        "step done",
    ),
}


@pytest.mark.parametrize("shape", sorted(PLANS))
def test_a_planning_stream_is_one_run_that_closes_what_it_opens(provider, agent, workspace, shape):
    plan, steps, turns, answer = PLANS[shape]
    planned = text_reply(plan)
    del planned["stream"]  # the planner asks for a whole reply
    provider.script([planned, *steps])
    session = agent.session(str(workspace), permissive=True, planning=True)
    events = paired(session.stream("Plan it."))
    # One start and one end around the plan and all its steps, a turn_end for every turn_start.
    assert kinds(events).count("start") == 1 and events[0].prompt == "Plan it."
    assert kinds(events).count("turn_start") == kinds(events).count("turn_end") == turns
    assert events[-1].event_type == "end" and events[-1].text == answer
    assert "error" not in kinds(events)


def test_dropping_a_planning_session_after_its_end_logs_no_error(provider, agent, workspace):
    plan, steps, _, _ = PLANS["parallel"]
    planned = text_reply(plan)
    del planned["stream"]
    provider.script([planned, *steps])
    code = f"""
import gc, kelvra_code
agent = kelvra_code.Agent.create({provider.config()!r})
session = agent.session({str(workspace)!r}, permissive=True, planning=True)
for event in session.stream("Plan it."):
    if event.event_type == "end":
        break
del event, session, agent
gc.collect()
print("DONE")
"""
    result = run_python(code)
    assert result.returncode == 0 and result.stdout.strip() == "DONE", result.stderr
    assert " ERROR " not in result.stderr, result.stderr


CHILD_COMMAND = "echo a > f && cat f"


@pytest.mark.parametrize("call", ["parallel_task", "task permissive"])
def test_a_child_runs_under_its_agent_types_rules_and_says_what_lets_it_run(
    provider, session, workspace, call
):
    task = {"agent": "general", "description": "Write", "prompt": "write f"}
    if call == "parallel_task":
        delegation = tool_reply("parallel_task", {"tasks": [task]})
    else:
        delegation = tool_reply("task", {**task, "permissive": True})
    child_call = tool_reply("bash", {"command": CHILD_COMMAND})
    call_id = child_call["anthropic"]["content"][0]["id"]
    provider.script([delegation, child_call, text_reply("child over"), text_reply("parent done")])
    events = paired(session.stream("Delegate."))
    progress = [e.text.split(": ", 1)[1] for e in events if e.event_type == "subagent_progress"]
    told = tool_result_text(provider.requests()[2], call_id)
    if call == "parallel_task":
        # The command needs a confirmation the child's rules cannot get: refused, and said so.
        assert "tool_end: bash (refused)" in progress
        assert told.startswith("Tool 'bash' requires confirmation")
        assert '"permissive": true in a task call' in told
        assert "gives the agent type rules that allow this tool" in told
        assert not (workspace / "f").exists()
    else:
        assert "tool_end: bash" in progress and "tool_end: bash (refused)" not in progress
        assert told.strip() == "a"
        assert (workspace / "f").read_text() == "a\n"
