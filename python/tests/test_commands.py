"""Python slash commands and scheduled prompts: the listing, commands answering sends and
streams with what their callables return, the errors they turn into text, prompts the
session's scheduler fires, and agent types added to a live session."""

import json
import threading
import time

import pytest

from kelvra_code import Agent
from helpers import paired
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)

BUILT_INS = [
    "btw",
    "clear",
    "compact",
    "cost",
    "cron-cancel",
    "cron-list",
    "help",
    "history",
    "loop",
    "mcp",
    "model",
    "tools",
]


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


def test_a_fresh_session_lists_the_built_in_commands(session):
    rows = session.list_commands()
    assert [row["name"] for row in rows] == BUILT_INS
    assert all(list(row) == ["name", "description", "usage"] for row in rows)
    assert all(isinstance(row["description"], str) and row["description"] for row in rows)
    assert {row["name"] for row in rows if row["usage"] is not None} == {
        "btw",
        "cron-cancel",
        "loop",
        "model",
    }


def test_a_command_answers_a_send_with_its_text_and_sees_the_session(provider, session, tmp_path):
    calls = []

    def ping(args, context):
        calls.append((args, context, threading.get_ident()))
        return f"pong [{args}]"

    assert session.register_command("ping", "Answers pong", ping) is None
    provider.script([text_reply("from the model")])
    session.send("hello")
    assert session.send("  /ping   some  words  ").text == "pong [some  words]"
    assert session.send("/ping").text == "pong []"
    assert len(provider.requests()) == 1  # no model call for a command
    (args, context, thread), (empty, _, _) = calls
    assert args == "some  words" and empty == ""
    # A send dispatches on the calling thread itself, which waits with the lock released.
    assert thread == threading.get_ident()
    assert list(context) == [
        "session_id",
        "workspace",
        "model",
        "history_len",
        "total_tokens",
        "total_cost",
        "tool_names",
    ]
    assert context["session_id"] == session.session_id
    assert context["workspace"] == session.workspace
    assert context["model"] == "anthropic/m"
    assert context["history_len"] == 2
    assert isinstance(context["total_tokens"], int)
    assert isinstance(context["total_cost"], float)
    assert "write" in context["tool_names"] and "bash" in context["tool_names"]
    row = next(r for r in session.list_commands() if r["name"] == "ping")
    assert row == {"name": "ping", "description": "Answers pong", "usage": None}


def test_a_command_may_read_the_session_but_not_wait_on_it(provider, session):
    def nested(args, context):
        try:
            session.send("inner")
        except BaseException as e:  # the refusal derives from BaseException
            return f"{type(e).__name__}, {len(session.history())}, {len(session.list_commands())}"
        return "not refused"

    session.register_command("nested", "Sends from inside", nested)
    assert session.send("/nested").text == "PanicException, 0, 13"
    assert provider.requests() == []


def test_a_registered_command_replaces_a_built_in_one(session):
    session.register_command("help", "My help", lambda args, context: "my help text")
    rows = [row for row in session.list_commands() if row["name"] == "help"]
    assert rows == [{"name": "help", "description": "My help", "usage": None}]
    assert len(session.list_commands()) == len(BUILT_INS)
    assert session.send("/help").text == "my help text"


def fails(args, context):
    raise ValueError("bad input")


@pytest.mark.parametrize(
    "handler, answer",
    [
        (
            lambda args, context: None,
            "Command error: TypeError: 'NoneType' object cannot be converted to 'str'",
        ),
        (
            lambda args, context: 42,
            "Command error: TypeError: 'int' object cannot be converted to 'str'",
        ),
        (fails, "Command error: ValueError: bad input"),
        (lambda: "no parameters", None),
        ("not callable", "Command error: TypeError: 'str' object is not callable"),
    ],
)
def test_a_command_that_fails_answers_with_the_error(session, handler, answer):
    session.register_command("x", "d", handler)
    text = session.send("/x").text
    if answer is None:
        assert text.startswith("Command error: TypeError: ")
    else:
        assert text == answer


def test_a_command_answers_a_stream_with_its_text(session):
    threads = []

    def echo(args, context):
        threads.append(threading.get_ident())
        return args.upper()

    session.register_command("echo", "Echoes", echo)
    events = paired(session.stream("/echo loud"))
    assert [e.event_type for e in events] == ["start", "text_delta", "end"]
    assert events[1].text == "LOUD" and events[-1].text == "LOUD"
    assert threads == [threading.get_ident()]


def test_scheduled_tasks_are_listed_and_cancelled(session):
    assert session.list_scheduled_tasks() == []
    before = time.monotonic()
    first = session.schedule_task("check the build", 3600)
    second = session.schedule_task("say hi", 10)
    assert isinstance(first, str) and len(first) == 8
    assert all(c in "0123456789abcdef" for c in first)
    rows = session.list_scheduled_tasks()
    assert [row["id"] for row in rows] == sorted([first, second])
    row = next(r for r in rows if r["id"] == first)
    assert list(row) == [
        "id",
        "prompt",
        "interval_secs",
        "recurring",
        "fire_count",
        "next_fire_in_secs",
    ]
    assert row["prompt"] == "check the build" and row["interval_secs"] == 3600
    assert row["recurring"] is True and row["fire_count"] == 0
    # The first fire is one interval plus a jitter of under a tenth of it away.
    elapsed = int(time.monotonic() - before) + 1
    assert 3600 - elapsed <= row["next_fire_in_secs"] <= 3600 + 360
    assert next(r for r in rows if r["id"] == second)["next_fire_in_secs"] in (9, 10)
    assert session.cancel_scheduled_task(first) is True
    assert session.cancel_scheduled_task(first) is False
    assert [row["id"] for row in session.list_scheduled_tasks()] == [second]


def test_scheduling_refuses_what_the_scheduler_cannot_hold(session):
    with pytest.raises(OverflowError):
        session.schedule_task("p", -1)
    with pytest.raises(TypeError):
        session.schedule_task("p", "10")
    with pytest.raises(RuntimeError, match="^interval must be greater than zero$"):
        session.schedule_task("p", 0)
    with pytest.raises(RuntimeError, match="^interval is too large$"):
        session.schedule_task("p", 2**64 - 1)
    for i in range(50):
        session.schedule_task(f"p{i}", 60)
    with pytest.raises(
        RuntimeError, match="^maximum of 50 scheduled tasks reached; cancel one with /cron-cancel$"
    ):
        session.schedule_task("one more", 60)
    assert len(session.list_scheduled_tasks()) == 50


def test_a_scheduled_prompt_fires_and_runs_after_the_next_send(provider, session):
    provider.script(
        [
            text_reply("first"),
            text_reply("streamed"),
            text_reply("second"),
            text_reply("from the schedule"),
        ]
    )
    task = session.schedule_task("scheduled prompt", 1)
    assert session.send("one").text == "first"  # starts the scheduler's ticker
    deadline = time.monotonic() + 30
    while session.list_scheduled_tasks()[0]["fire_count"] < 1:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    session.cancel_scheduled_task(task)
    # A stream runs no prompt that has come due: the next send does.
    assert paired(session.stream("aside"))[-1].text == "streamed"
    assert len(provider.requests()) == 2
    assert session.send("two").text == "second"
    requests = provider.requests()
    assert len(requests) == 4
    last = requests[-1]["json"]["messages"][-1]
    assert last["role"] == "user" and last["content"][0]["text"] == "scheduled prompt"
    assert [m["content"][0]["text"] for m in session.history()][-2:] == [
        "scheduled prompt",
        "from the schedule",
    ]


REVIEWER = "---\nname: reviewer\ndescription: Reviews changes\n---\nYou are the strict reviewer.\n"


def test_agent_types_registered_on_a_live_session_run_as_tasks(provider, session, tmp_path):
    def delegate():
        return tool_reply(
            "task", {"agent": "reviewer", "description": "Review", "prompt": "review the change"}
        )

    provider.script([delegate(), text_reply("no such agent")])
    assert session.send("review it").text == "no such agent"
    assert "Unknown agent type: 'reviewer'" in json.dumps(provider.requests()[1]["json"])

    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "reviewer.md").write_text(REVIEWER)
    (agents / "helper.yaml").write_text("name: helper\ndescription: Helps\n")
    (agents / "broken.yaml").write_text("name: [")
    assert session.register_agent_dir(str(agents)) == 2

    provider.script([delegate(), text_reply("looks fine"), text_reply("reviewed")])
    assert session.send("review it again").text == "reviewed"
    parent, child, last = provider.requests()[2:]
    assert "You are the strict reviewer." in json.dumps(child["json"]["system"])
    assert "You are the strict reviewer." not in json.dumps(parent["json"]["system"])
    assert "review the change" in json.dumps(child["json"]["messages"])
    assert "looks fine" in json.dumps(last["json"]["messages"][-1])


def test_register_agent_dir_gives_0_for_what_it_cannot_read(session, tmp_path):
    (tmp_path / "file.md").write_text(REVIEWER)
    for path in [tmp_path / "missing", tmp_path / "file.md", tmp_path / "empty"]:
        if path.name == "empty":
            path.mkdir()
        assert session.register_agent_dir(str(path)) == 0
    with pytest.raises(TypeError):
        session.register_agent_dir(tmp_path)
