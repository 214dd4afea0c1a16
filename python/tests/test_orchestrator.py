"""The orchestrator from Python: placeholder and real sub-agents, their handles, event streams and
snapshots, control from other threads, and the external tasks of a sub-agent's lane queue."""

import json
import re
import threading
import time

import pytest

from kelvra_code import (
    AgentSlot,
    CancelledError,
    Orchestrator,
    SessionQueueConfig,
    SubAgentActivity,
    SubAgentConfig,
    SubAgentEventStream,
    SubAgentHandle,
    SubAgentInfo,
)
from scripted import agent, provider, text_reply, tool_reply  # noqa: F401


def until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("condition not reached in time")


def drain(stream, timeout_ms=2000):
    events = []
    while True:
        event = stream.recv(timeout_ms)
        if event is None:
            return events
        events.append(event)
        if event["event_type"] == "sub_agent_completed":
            return events


# ------------------------------------------------------------------------------------------------
# Configurations and slots.


def test_a_config_from_type_and_prompt_has_the_defaults():
    config = SubAgentConfig("general", "do it")
    assert (config.agent_type, config.prompt, config.description) == ("general", "do it", "")
    assert config.workspace == "."
    assert config.permissive is False
    assert config.permissive_deny == [] and config.agent_dirs == [] and config.skill_dirs == []
    assert config.max_steps is None and config.timeout_ms is None
    assert config.parent_id is None and config.lane_config is None
    assert repr(config) == 'SubAgentConfig(agent_type="general", permissive=false, max_steps=None)'


def test_config_properties_set_clear_and_refuse():
    config = SubAgentConfig(
        "general", "p", max_steps=20, permissive=True, permissive_deny=("bash",), parent_id="root"
    )
    assert (
        repr(config) == 'SubAgentConfig(agent_type="general", permissive=true, max_steps=Some(20))'
    )
    assert config.permissive_deny == ["bash"] and config.parent_id == "root"
    config.max_steps = None
    assert config.max_steps is None
    with pytest.raises(TypeError):
        config.workspace = None
    with pytest.raises(TypeError):
        config.agent_dirs = "dir"
    with pytest.raises(OverflowError):
        config.timeout_ms = -1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.prompt
    with pytest.raises(TypeError):
        SubAgentConfig("general", "p", permissive=None)
    assert SubAgentConfig("general", "p", permissive_deny=None).permissive_deny == []


def test_the_lane_config_is_copied_in_and_out():
    queue = SessionQueueConfig()
    queue.query_max_concurrency = 7
    config = SubAgentConfig("general", "p", lane_config=queue)
    queue.query_max_concurrency = 1
    first, second = config.lane_config, config.lane_config
    assert first is not second
    assert first.query_max_concurrency == 7
    first.query_max_concurrency = 2
    assert config.lane_config.query_max_concurrency == 7
    config.lane_config = None
    assert config.lane_config is None


@pytest.mark.parametrize(
    "role, shown",
    [
        (None, "None"),
        ("lead", 'Some("lead")'),
        ("worker", 'Some("worker")'),
        ("reviewer", 'Some("reviewer")'),
        ("Lead", "None"),
        ("boss", "None"),
    ],
)
def test_a_slot_keeps_only_the_three_role_names(role, shown):
    slot = AgentSlot("explore", "look", role=role, max_steps=3)
    assert (
        repr(slot)
        == f'AgentSlot(agent_type="explore", role={shown}, permissive=false, max_steps=Some(3))'
    )


@pytest.mark.parametrize(
    "cls", [Orchestrator, SubAgentHandle, SubAgentEventStream, SubAgentInfo, SubAgentActivity]
)
def test_classes_without_a_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
        cls()


# ------------------------------------------------------------------------------------------------
# Placeholder mode.


def test_a_new_orchestrator_is_empty_and_waits_at_once():
    for orch in (Orchestrator.create(), Orchestrator.create(None)):
        assert orch.active_count() == 0
        assert orch.list_subagents() == [] and orch.get_all_states() == []
        assert orch.get_active_activities() == []
        started = time.monotonic()
        orch.wait_all()
        assert time.monotonic() - started < 1
        assert repr(orch) == "Orchestrator(...)"
    with pytest.raises(TypeError, match="agent"):
        Orchestrator.create("agent")


def test_placeholder_sub_agents_run_to_completion():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(
        SubAgentConfig("explore", "look", description="d", parent_id="root")
    )
    assert handle.id == "subagent-1"
    assert orch.spawn(AgentSlot("plan", "p", role="reviewer")).id == "subagent-2"
    assert Orchestrator.create().spawn_subagent(SubAgentConfig("general", "x")).id == "subagent-1"

    info = orch.get_subagent_info("subagent-1")
    assert (info.id, info.agent_type, info.description, info.parent_id) == (
        "subagent-1",
        "explore",
        "d",
        "root",
    )
    assert info.current_activity is not None
    assert info.current_activity is not info.current_activity
    assert orch.get_subagent_info("subagent-2").agent_type == "plan"
    assert dict(orch.get_all_states())["subagent-1"] in ("Initializing", "Running")

    output = handle.wait()
    assert output.startswith("Placeholder result")
    assert handle.state().startswith("Completed { success: true, output: ")
    orch.wait_all()
    assert orch.active_count() == 0
    states = orch.get_all_states()
    assert isinstance(states, list) and all(isinstance(s, tuple) for s in states)
    assert sorted(id for id, _ in states) == ["subagent-1", "subagent-2"]
    assert all(state.startswith("Completed") for _, state in states)
    assert orch.get_active_activities() == []

    first = orch.get_subagent_info("subagent-1")
    second = orch.get_subagent_info("subagent-1")
    assert first.created_at == second.created_at and second.updated_at >= first.updated_at
    assert repr(first) == f"SubAgentInfo(id=subagent-1, type=explore, state={first.state})"
    assert first.current_activity.activity_type == "idle" and first.current_activity.data is None
    assert repr(first.current_activity) == "SubAgentActivity(type=idle)"
    with pytest.raises(AttributeError):
        first.state = "x"


def test_activities_of_a_running_placeholder():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    calling = until(
        lambda: next(
            (a for _, a in orch.get_active_activities() if a.activity_type == "calling_tool"), None
        )
    )
    assert calling.data == '{"args":{"path":"/tmp/file.txt"},"tool_name":"read"}'
    handle.cancel()


def test_control_of_unknown_and_finished_sub_agents():
    orch = Orchestrator.create()
    assert orch.get_subagent_info("subagent-9") is None
    with pytest.raises(RuntimeError, match="^Pause failed: SubAgent 'subagent-9' not found$"):
        orch.pause_subagent("subagent-9")
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    handle.wait()
    until(lambda: not _control_open(handle))
    with pytest.raises(
        RuntimeError, match="^Cancel failed: Failed to send control signal: channel closed$"
    ):
        orch.cancel_subagent(handle.id)
    with pytest.raises(
        RuntimeError, match="^Pause failed: Failed to send control signal: channel closed$"
    ):
        handle.pause()


def _control_open(handle):
    try:
        handle.resume()
        return True
    except RuntimeError:
        return False


def test_cancel_ends_a_sub_agent_cancelled():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    orch.cancel_subagent(handle.id)
    # A cancel, told apart from a failure by its class, as every call that ends cancelled is.
    with pytest.raises(CancelledError, match="^Wait failed: SubAgent was cancelled$"):
        handle.wait()
    assert handle.state() == "Cancelled"
    assert orch.get_subagent_info(handle.id).state == "Cancelled"


def test_the_fifty_first_active_sub_agent_is_refused():
    orch = Orchestrator.create()
    handles = [orch.spawn_subagent(SubAgentConfig("general", "x")) for _ in range(50)]
    with pytest.raises(
        RuntimeError, match=r"^Spawn failed: Maximum concurrent subagents \(50\) reached$"
    ):
        orch.spawn_subagent(SubAgentConfig("general", "x"))
    for h in handles:
        h.cancel()
    orch.wait_all()
    assert orch.spawn_subagent(SubAgentConfig("general", "x")).id == "subagent-51"


def test_one_thread_waits_while_another_pauses_and_resumes():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    outcome = {}

    def wait_on(name, call):
        outcome[name] = call()

    waiters = [
        threading.Thread(target=wait_on, args=("handle", handle.wait)),
        threading.Thread(target=wait_on, args=("all", orch.wait_all)),
    ]
    for w in waiters:
        w.start()
    handle.pause()
    until(lambda: handle.state() == "Paused")
    assert orch.get_subagent_info(handle.id).state == "Paused"
    time.sleep(0.3)
    assert handle.state() == "Paused" and all(w.is_alive() for w in waiters)
    orch.resume_subagent(handle.id)
    for w in waiters:
        w.join(10)
        assert not w.is_alive()
    assert outcome["handle"].startswith("Placeholder result")
    assert outcome["all"] is None


def test_a_handle_outlives_its_orchestrator():
    handle = Orchestrator.create().spawn_subagent(SubAgentConfig("general", "x"))
    assert handle.wait().startswith("Placeholder result")
    assert handle.state().startswith("Completed")


# ------------------------------------------------------------------------------------------------
# Event streams.


def test_a_late_stream_replays_the_whole_run_in_order():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x", parent_id="root"))
    handle.wait()
    first, second = handle.events(), handle.events()
    events = drain(first)
    kinds = [e["event_type"] for e in events]
    assert kinds[0] == "sub_agent_started" and kinds[-1] == "sub_agent_completed"
    assert [e["message"] for e in events if e["event_type"] == "sub_agent_progress"] == [
        f"Step {n}/5 completed" for n in range(1, 6)
    ]
    assert all(e["id"] == handle.id for e in events)
    assert list(events[0])[0] == "event_type"
    assert events[0]["config"]["agent_type"] == "general" and events[0]["parent_id"] == "root"
    assert events[-1]["success"] is True
    assert drain(second) == events
    assert first.recv(0) is None
    assert repr(first) == "SubAgentEventStream(...)" and repr(handle) == "SubAgentHandle(...)"


def test_a_stream_follows_a_running_sub_agent_without_loss_or_repeat():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    time.sleep(0.15)
    events = drain(handle.events())
    steps = [e["step"] for e in events if e["event_type"] == "sub_agent_progress"]
    assert steps == [1, 2, 3, 4, 5]
    assert [e["event_type"] for e in events].count("sub_agent_started") == 1


def test_recv_time_limits():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    handle.wait()
    stream = handle.events()
    drain(stream)
    started = time.monotonic()
    assert stream.recv() is None
    assert 0.8 < time.monotonic() - started < 5
    with pytest.raises(OverflowError):
        stream.recv(-1)


# ------------------------------------------------------------------------------------------------
# Real mode.


def test_a_real_sub_agent_runs_a_session_of_its_type(agent, provider, tmp_path):
    provider.script([text_reply("the answer")])
    orch = Orchestrator.create(agent)
    handle = orch.spawn_subagent(SubAgentConfig("explore", "find it", workspace=str(tmp_path)))
    assert handle.wait() == "the answer"
    request = provider.requests()[0]["json"]
    assert "find it" in json.dumps(request["messages"])
    assert "You are an exploration agent" in json.dumps(request["system"])
    kinds = [e["event_type"] for e in drain(handle.events())]
    assert "sub_agent_internal_event" in kinds and kinds[-1] == "sub_agent_completed"
    assert orch.pending_external_tasks_for(handle.id) == []
    assert orch.complete_external_task(handle.id, "none", True) is False


def test_external_tasks_of_a_sub_agent_are_served_through_the_orchestrator(
    agent, provider, tmp_path
):
    queue = SessionQueueConfig()
    queue.set_lane_handler("execute", "external", 30000)
    provider.script(
        [tool_reply("write", {"file_path": "out.txt", "content": "x"}), text_reply("finished")]
    )
    orch = Orchestrator.create(agent)
    handle = orch.spawn_subagent(
        SubAgentConfig(
            "general", "write it", permissive=True, workspace=str(tmp_path), lane_config=queue
        )
    )
    tasks = until(lambda: orch.pending_external_tasks_for(handle.id))
    assert len(tasks) == 1
    task = tasks[0]
    assert list(task) == ["task_id", "command_type", "payload", "lane"]
    assert task["lane"] == "Execute"
    payload = json.loads(task["payload"])
    assert task["payload"] == json.dumps(payload, separators=(",", ":"), sort_keys=True)
    assert orch.complete_external_task(handle.id, "no-such-task", True) is False
    with pytest.raises(TypeError):
        orch.complete_external_task(handle.id, task["task_id"], True, {"done": 1})
    assert orch.complete_external_task(
        handle.id, task["task_id"], True, '{"output": "written remotely"}'
    )
    assert handle.wait() == "finished"
    # The write was done by the external worker, not by the tool.
    assert not (tmp_path / "out.txt").exists()
    tool_result = json.dumps(provider.requests()[1]["json"]["messages"])
    assert "written remotely" in tool_result
    kinds = [e["event_type"] for e in drain(handle.events())]
    assert "external_task_pending" in kinds and "external_task_completed" in kinds


def test_dropping_everything_during_a_run_ends_promptly():
    orch = Orchestrator.create()
    handle = orch.spawn_subagent(SubAgentConfig("general", "x"))
    stream = handle.events()
    assert stream.recv(2000)["event_type"] == "sub_agent_started"
    started = time.monotonic()
    del orch, handle, stream
    assert time.monotonic() - started < 5


def documented_keys():
    """Each kind's keys as SubAgentEventStream.recv's docstring lists them: (required, all)."""
    kinds = {}
    for line in SubAgentEventStream.recv.__doc__.splitlines():
        m = re.match(r"^ {4}([a-z_]+): (.+)$", line)
        if m:
            keys = [k.strip() for k in m.group(2).split(",")]
            kinds[m.group(1)] = (
                {k for k in keys if "(when" not in k},
                {k.split(" (")[0] for k in keys},
            )
    return kinds


def test_recv_gives_the_keys_and_states_its_docstring_lists(agent, provider, tmp_path):
    provider.script([tool_reply("ls", {}), text_reply("listed")])
    real = Orchestrator.create(agent).spawn_subagent(
        SubAgentConfig("general", "list it", permissive=True, workspace=str(tmp_path))
    )
    assert real.wait() == "listed"
    placeholder = Orchestrator.create().spawn_subagent(SubAgentConfig("general", "x"))
    placeholder.wait()
    documented, seen = documented_keys(), set()
    for handle in (real, placeholder):
        events = drain(handle.events())
        assert events[-1]["event_type"] == "sub_agent_completed"
        for event in events:
            kind, keys = event["event_type"], set(event) - {"event_type", "id"}
            assert list(event)[0] == "event_type" and event["id"] == handle.id
            seen.add(kind)
            if kind == "sub_agent_internal_event":
                assert "type" in keys, event
                continue
            required, known = documented[kind]
            assert required <= keys <= known, (kind, keys)
            for state in (event.get("old_state"), event.get("new_state")):
                assert (
                    state is None
                    or state in ("Initializing", "Running", "Paused", "Cancelled")
                    or (list(state) in (["Completed"], ["Error"]))
                ), state
    assert {"sub_agent_started", "sub_agent_state_changed", "tool_execution_started"} <= seen
    assert {"sub_agent_internal_event", "sub_agent_progress"} <= seen
