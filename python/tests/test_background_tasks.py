"""Background tasks (`task` with "background": true) as a host sees them: the children do their
work after the parent's send has returned, under the session's hooks, and end with the session's
cancel and with the session itself, leaving no request and no process behind."""

import gc
import os
import time

import pytest

from kelvra_code import Agent
from helpers import processes, tool_result_text
from scripted import provider, text_reply  # noqa: F401


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


def wait_until(condition, seconds=10):
    """Polls `condition` until it holds or `seconds` have passed; its last value."""
    until = time.monotonic() + seconds
    while not (done := condition()) and time.monotonic() < until:
        time.sleep(0.01)
    return done


def turn(calls):
    """A streamed reply of the tool calls `calls`, a list of (id, name, input)."""
    reply = text_reply("")
    reply["anthropic"]["stop_reason"] = "tool_use"
    reply["anthropic"]["content"] = [
        {"type": "tool_use", "id": id, "name": name, "input": args} for id, name, args in calls
    ]
    return reply


def script(provider, n, child_calls, hold=True):
    """The parent's turn of `n` background tasks and its answer "started"; child i's turn of
    `child_calls(i)` (held until released when `hold`), then its answer "child done". Each reply
    goes to the request it is for, whatever the order the children ask in."""
    tasks = [
        (
            f"toolu_parent_{i}",
            "task",
            {
                "agent": "general",
                "description": f"child {i}",
                "prompt": f"[child {i}] do your part",
                "permissive": True,
                "background": True,
            },
        )
        for i in range(n)
    ]
    replies = [
        turn(tasks) | {"match": "start them"},
        text_reply("started") | {"match": "toolu_parent_"},
    ]
    for i in range(n):
        calls = [
            (f"toolu_child_{i}_{k}", name, args) for k, (name, args) in enumerate(child_calls(i))
        ]
        replies.append(turn(calls) | {"match": f"[child {i}]", "hold": hold})
        replies.append(text_reply("child done") | {"match": f"toolu_child_{i}_"})
    provider.script(replies)


def child_results(provider, i, calls):
    """What child i's tools answered, as its model read it; None before its second request."""
    for request in provider.requests():
        body = request["json"]
        if body and f"toolu_child_{i}_0" in str(body["messages"][-1]):
            return [tool_result_text(request, f"toolu_child_{i}_{k}") for k in range(calls)]
    return None


def test_the_children_do_their_work_after_the_send_has_returned(provider, workspace):
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    script(
        provider,
        8,
        lambda i: [
            ("write", {"file_path": f"out{i}.txt", "content": f"child {i}"}),
            ("bash", {"command": f"echo ran {i}"}),
        ],
    )
    assert session.send("start them").text == "started"
    # Every call of the children comes after the parent's run has ended.
    provider.release()
    assert wait_until(lambda: len(provider.requests()) == 2 + 2 * 8)
    for i in range(8):
        assert (workspace / f"out{i}.txt").read_text() == f"child {i}"
        written, ran = child_results(provider, i, 2)
        assert "after the run ended" not in written
        assert ran.strip() == f"ran {i}"
    assert not any("after the run ended" in r["body"] for r in provider.requests())


def test_the_sessions_guard_still_blocks_what_a_child_runs_after_the_send(provider, workspace):
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    seen = []

    def guard(event):
        command = event["payload"]["args"].get("command", "")
        seen.append(command)
        if "rm -rf" in command:
            return {"action": "block", "reason": "no rm"}
        return None

    session.register_hook("guard", "pre_tool_use", handler=guard)
    (workspace / "keep").mkdir()
    script(
        provider,
        2,
        lambda i: [("bash", {"command": "rm -rf keep"}), ("bash", {"command": f"echo fine {i}"})],
    )
    assert session.send("start them").text == "started"
    provider.release()
    assert wait_until(lambda: len(provider.requests()) == 2 + 2 * 2)
    assert (workspace / "keep").is_dir()
    for i in range(2):
        blocked, fine = child_results(provider, i, 2)
        assert blocked == "Tool 'bash' blocked by hook: no rm"
        assert fine.strip() == f"fine {i}"
    assert seen.count("rm -rf keep") == 2


def test_a_dropped_session_starts_none_of_its_waiting_tasks(provider, workspace):
    marker = f"kelvra-bg-drop-{os.getpid()}"
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    # The answer a child would act on if it went on after the drop: a command that stays.
    script(provider, 64, lambda i: [("bash", {"command": f"sleep 30; echo {marker}-{i}"})])
    assert session.send("start them").text == "started"
    # The first 16 children wait on their model; the other 48 wait for a turn.
    assert wait_until(lambda: len(provider.requests()) == 2 + 16)
    del session
    gc.collect()
    provider.release()
    time.sleep(0.3)
    assert len(provider.requests()) == 2 + 16
    assert not processes(marker.encode())


def test_a_dropped_session_ends_the_commands_of_its_running_tasks(provider, workspace):
    marker = f"kelvra-bg-running-{os.getpid()}"
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    script(
        provider, 4, lambda i: [("bash", {"command": f"sleep 30; echo {marker}-{i}"})], hold=False
    )
    assert session.send("start them").text == "started"
    # Each child's command runs (under its supervisor).
    assert wait_until(lambda: all(processes(f"{marker}-{i}\0".encode()) for i in range(4)))
    del session
    gc.collect()
    assert wait_until(lambda: not processes(marker.encode()), seconds=5)
    # None of them told its model how the command ended.
    assert len(provider.requests()) == 2 + 4


def test_cancel_ends_the_background_tasks_and_later_ones_run(provider, workspace):
    session = Agent.create(provider.config()).session(str(workspace), permissive=True)
    script(provider, 2, lambda i: [("write", {"file_path": f"out{i}.txt", "content": "x"})])
    assert session.send("start them").text == "started"
    assert wait_until(lambda: len(provider.requests()) == 2 + 2)
    # No send is in progress: what is cancelled is the session's background work.
    assert session.cancel() is True
    provider.release()
    time.sleep(0.2)
    assert len(provider.requests()) == 2 + 2
    assert not (workspace / "out0.txt").exists()
    assert session.cancel() is False

    script(provider, 1, lambda i: [("write", {"file_path": "later.txt", "content": "y"})])
    assert session.send("start them").text == "started"
    assert wait_until(lambda: (workspace / "later.txt").exists())
