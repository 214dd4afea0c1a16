"""Agent teams from Python: settings, task boards and snapshots, teams and their consumption by
runners, members bound to sessions and agent definitions, and team runs against the scripted
provider, from a runner and from an orchestrator."""

import json
import threading
import time

import pytest

from kelvra_code import (
    AgentSlot,
    Orchestrator,
    Team,
    TeamConfig,
    TeamRunner,
    TeamRunResult,
    TeamTask,
    TeamTaskBoard,
)
from scripted import agent, provider, text_reply  # noqa: F401

LEAD = json.dumps({"tasks": ["write the docs"]})
DEFINITION = "---\nname: {name}\ndescription: d\n---\n{body}\n"


def board():
    return Team("t").task_board()


def prompts(provider):
    out = []
    for request in provider.requests():
        last = request["json"]["messages"][-1]["content"]
        out.append(json.dumps(last))
    return out


# ------------------------------------------------------------------------------------------------
# Settings and boards.


def test_team_config_defaults_positions_and_checks():
    config = TeamConfig()
    assert (
        config.max_tasks,
        config.channel_buffer,
        config.max_rounds,
        config.poll_interval_ms,
    ) == (50, 128, 10, 200)
    assert repr(config) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
    config = TeamConfig(1, 2, 3, 4)
    assert (
        config.max_tasks,
        config.channel_buffer,
        config.max_rounds,
        config.poll_interval_ms,
    ) == (1, 2, 3, 4)
    with pytest.raises(OverflowError):
        TeamConfig(max_rounds=-1)
    with pytest.raises(TypeError):
        config.max_rounds = 1.5
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.max_tasks


def test_board_task_life():
    b = board()
    assert len(b) == 0 and b.stats() == (0, 0, 0, 0, 0) and b.claim("w") is None
    assert b.post("first", "lead") == "task-1"
    assert b.post("second", "lead") == "task-2"
    claimed = b.claim("worker-1")
    assert (claimed.id, claimed.status, claimed.assigned_to, claimed.posted_by) == (
        "task-1",
        "in_progress",
        "worker-1",
        "lead",
    )
    assert claimed.result is None and claimed.updated_at >= claimed.created_at > 0
    assert b.approve("task-2") is False and b.get("task-2").status == "open"
    assert b.reject("task-1") is False
    assert b.complete("task-1", "made it") is True
    assert b.complete("task-9", "x") is False
    assert b.get("task-1").result == "made it"
    assert b.reject("task-1") is True
    rejected = b.get("task-1")
    assert rejected.status == "rejected" and rejected.assigned_to is None
    # A rejected task goes before open tasks posted after it.
    assert b.claim("worker-2").id == "task-1"
    assert b.complete("task-1", "again") and b.approve("task-1")
    # An approved task is done for good: completing it again is refused and changes nothing.
    assert b.complete("task-1", "reopened") is False
    done = b.get("task-1")
    assert (done.status, done.result) == ("done", "again")
    assert [t.id for t in b.by_status("done")] == ["task-1"]
    assert [t.id for t in b.by_assignee("worker-2")] == ["task-1"]
    assert b.by_status("in_review") == []
    with pytest.raises(
        ValueError,
        match="^Invalid task status 'Open'. Expected: open, "
        "in_progress, in_review, done, rejected$",
    ):
        b.by_status("Open")
    assert b.stats() == (1, 0, 0, 1, 0)
    assert repr(b) == (
        "TeamTaskBoard(total=2, open=1, in_progress=0, in_review=0, done=1, rejected=0)"
    )
    snapshot = b.get("task-2")
    b.claim("w")
    assert snapshot.status == "open"
    with pytest.raises(AttributeError):
        snapshot.status = "done"


def test_a_board_holds_fifty_tasks():
    b = board()
    for n in range(50):
        assert b.post(f"t{n}", "lead") == f"task-{n + 1}"
    assert b.post("one more", "lead") is None
    assert b.post("and more", "lead") is None and len(b) == 50


@pytest.mark.parametrize(
    "description, shown",
    [
        ("x" * 60, '"' + "x" * 60 + '"'),
        ("y" * 70, '"' + "y" * 60 + '..."'),
        ('say "hi"\n', r'"say \"hi\"\n"'),
    ],
)
def test_task_repr(description, shown):
    b = board()
    b.post(description, "lead")
    assert repr(b.get("task-1")) == f"TeamTask(id='task-1', status='open', description={shown})"


@pytest.mark.parametrize("cls", [TeamTask, TeamTaskBoard, TeamRunResult])
def test_classes_without_a_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
        cls()


# ------------------------------------------------------------------------------------------------
# Teams and runners.


def test_team_members_and_consumption():
    config = TeamConfig(max_rounds=3)
    team = Team("refactor-auth", config)
    config.max_rounds = 99
    for member, role in (("lead", "lead"), ("worker-1", "worker"), ("reviewer", "reviewer")):
        team.add_member(member, role)
    assert repr(team) == "Team(name='refactor-auth', members=3)" and team.member_count() == 3
    with pytest.raises(
        ValueError, match="^Invalid role 'Worker'. Expected: lead, worker, reviewer$"
    ):
        team.add_member("w", "Worker")
    team.add_member("worker-1", "reviewer")
    assert team.member_count() == 3
    assert team.remove_member("nobody") is False
    early_board = team.task_board()

    runner = TeamRunner(team)
    assert repr(team) == "Team(consumed)" and team.member_count() == 0
    assert team.remove_member("lead") is False
    with pytest.raises(RuntimeError, match="^Team has been consumed by a TeamRunner$"):
        team.add_member("x", "worker")
    with pytest.raises(ValueError):
        team.add_member("x", "boss")
    with pytest.raises(RuntimeError, match="^Team has been consumed by a TeamRunner$"):
        team.task_board()
    with pytest.raises(
        RuntimeError, match="^Team has already been consumed by another TeamRunner$"
    ):
        TeamRunner(team)
    runner.task_board().post("shared", "lead")
    assert early_board.get("task-1").description == "shared"
    assert repr(runner) == "TeamRunner(...)"
    with pytest.raises(
        RuntimeError,
        match=r"^no default agent context: make the runner with TeamRunner\.create\(agent, "
        r"workspace\)$",
    ):
        runner.add_lead("general")
    with pytest.raises(
        RuntimeError, match="^Team execution failed: no executor bound for lead member 'lead'$"
    ):
        runner.run_until_done("goal")


def test_a_team_without_channel_slots_takes_no_member():
    team = Team("t", TeamConfig(channel_buffer=0))
    with pytest.raises(RuntimeError, match="^channel_buffer must be at least 1$"):
        team.add_member("lead", "lead")
    assert team.member_count() == 0


def test_runner_errors(agent, tmp_path):
    runner = TeamRunner(Team("t"))
    with pytest.raises(RuntimeError, match="^Team execution failed: team has no Lead member$"):
        runner.run_until_done("goal")
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError, match="^member 'ghost' not found in team 't'$"):
        runner.bind_session("ghost", session)
    created = TeamRunner.create(agent, str(tmp_path), [str(tmp_path / "missing")])
    with pytest.raises(RuntimeError, match="^agent 'nobody' not found in registry$"):
        created.add_worker("nobody")
    with pytest.raises(RuntimeError, match="^member 'ghost' not found in team 'team'$"):
        created.bind_session("ghost", session)
    with pytest.raises(OverflowError):
        created.add_lead("general", max_tool_rounds=-1)
    with pytest.raises(TypeError):
        TeamRunner.create(agent, str(tmp_path), "dir")


def test_a_runner_from_create_runs_a_goal(agent, provider, tmp_path):
    runner = TeamRunner.create(agent, str(tmp_path))
    runner.add_lead("general", role="You lead the docs team.")
    runner.add_worker("general")
    runner.add_reviewer("general")
    provider.script([text_reply(LEAD), text_reply("docs written"), text_reply("APPROVED")])
    result = runner.run_until_done("Document the API")
    assert repr(result) == f"TeamRunResult(done=1, rejected=0, rounds={result.rounds})"
    done = result.done_tasks
    assert [(t.description, t.status, t.result, t.assigned_to) for t in done] == [
        ("write the docs", "done", "docs written", "worker-1")
    ]
    assert result.done_tasks is not done and result.rejected_tasks == []
    sent = prompts(provider)
    assert "Document the API" in sent[0] and "write the docs" in sent[1]
    assert "You lead the docs team." in json.dumps(provider.requests()[0]["json"]["system"])
    assert runner.task_board().stats() == (0, 0, 0, 1, 0)


def test_bound_sessions_keep_their_history_and_worker_numbers_continue(agent, provider, tmp_path):
    # Waiting members poll the board; a short pause keeps the rejected and redone task quick.
    team = Team("t", TeamConfig(poll_interval_ms=20))
    for member, role in (("lead", "lead"), ("worker-1", "worker"), ("reviewer", "reviewer")):
        team.add_member(member, role)
    runner = TeamRunner(team)
    lead = agent.session(str(tmp_path))
    runner.bind_session("lead", lead)
    runner.bind_agent("worker-1", agent, str(tmp_path), "general")
    runner.bind_session("reviewer", lead)
    provider.script(
        [
            text_reply(LEAD),
            text_reply("first try"),
            text_reply("REJECTED: thin"),
            text_reply("second try"),
            text_reply("APPROVED"),
        ]
    )
    result = runner.run_until_done("Write docs")
    assert [t.result for t in result.done_tasks] == ["second try"]
    assert len(lead.history()) == 6  # the lead's exchange and the reviewer's two

    created = TeamRunner.create(agent, str(tmp_path))
    with pytest.raises(RuntimeError):
        created.add_worker("nobody")
    created.add_worker("general")
    created.add_lead("general")
    created.add_reviewer("general")
    provider.script([text_reply(LEAD), text_reply("done"), text_reply("APPROVED")])
    done = created.run_until_done("goal").done_tasks
    assert done[0].assigned_to == "worker-2"


def test_a_board_is_read_from_another_thread_during_a_run(agent, provider, tmp_path):
    runner = TeamRunner.create(agent, str(tmp_path))
    runner.add_lead("general")
    runner.add_worker("general")
    runner.add_reviewer("general")
    board_before = runner.task_board()
    provider.script(
        [text_reply(LEAD), text_reply("slow work", delay_ms=600), text_reply("APPROVED")]
    )
    outcome = {}
    run = threading.Thread(target=lambda: outcome.update(result=runner.run_until_done("g")))
    run.start()
    seen = None
    while run.is_alive() and seen is None:
        if len(board_before):
            seen = board_before.get("task-1").description
        time.sleep(0.005)
    # Another thread waits for the runner's lock without holding the interpreter.
    assert runner.task_board().stats()[3] == 1
    run.join(30)
    assert seen == "write the docs" and len(outcome["result"].done_tasks) == 1


# ------------------------------------------------------------------------------------------------
# Orchestrator team runs.


def test_orchestrator_team_run_errors(agent, provider, tmp_path):
    with pytest.raises(
        RuntimeError,
        match=r"^Team run failed: run_team needs an Orchestrator made with an Agent: "
        r"Orchestrator\.create\(agent\)$",
    ):
        Orchestrator.create().run_team("g", str(tmp_path), [AgentSlot("general", "", role="lead")])
    orch = Orchestrator.create(agent)
    with pytest.raises(RuntimeError, match="^Team run failed: team has no Lead member$"):
        orch.run_team("g", str(tmp_path), [])
    slots = [
        AgentSlot("general", "", role="lead"),
        AgentSlot("nobody", ""),
        AgentSlot("general", "", role="reviewer"),
    ]
    with pytest.raises(
        RuntimeError, match="^Team run failed: agent 'nobody' not found in registry$"
    ):
        orch.run_team("g", str(tmp_path), slots)
    assert provider.requests() == []
    with pytest.raises(TypeError):
        orch.run_team("g", str(tmp_path), AgentSlot("general", ""))
    with pytest.raises(TypeError):
        orch.run_team("g", str(tmp_path), "slots")
    assert orch.list_subagents() == []


def test_orchestrator_team_run_names_members_by_position(agent, provider, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "scribe.md").write_text(DEFINITION.format(name="scribe", body="You are a scribe."))
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "AGENTS.md").write_text("Project rule forty-two.")
    slots = [
        AgentSlot("scribe", "", workspace="/elsewhere"),
        AgentSlot("general", "", role="lead"),
        AgentSlot("general", "", role="reviewer", agent_dirs=[str(agents)]),
    ]
    provider.script([text_reply(LEAD), text_reply("written"), text_reply("APPROVED")])
    result = Orchestrator.create(agent).run_team("Write", str(workspace), slots)
    assert [(t.assigned_to, t.result) for t in result.done_tasks] == [("worker-0", "written")]
    worker_request = provider.requests()[1]["json"]
    assert "You are a scribe." in json.dumps(worker_request["system"])
    # The slot's own workspace is not used: every member works in the run's.
    assert "Project rule forty-two." in json.dumps(worker_request["system"])
