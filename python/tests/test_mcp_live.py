"""MCP servers added to and removed from a live session, and the tools the session offers: to
its own runs and to the children it delegates to."""

import json
import os
import re
import time

import pytest

from kelvra_code import Agent
from helpers import child_processes, paired, sdk_command, tool_result_text
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


def test_tool_names_lists_the_session_tools(session):
    names = session.tool_names()
    assert isinstance(names, list) and all(isinstance(n, str) for n in names)
    assert {"read", "write", "bash", "grep", "glob"} <= set(names)
    assert len(set(names)) == len(names)


SERVER = os.path.join(
    os.path.dirname(__file__), "..", "..", "core", "mcp", "testdata", "sdk_server.py"
)
SERVER_TOOLS = ["echo", "image", "resource", "fail", "env", "notify", "sleep"]


def server_children():
    """The fixture servers this process runs as its children now."""
    return child_processes(b"sdk_server.py")


def test_a_live_session_gains_a_server_its_model_calls_and_loses_it_again(provider, session):
    before = server_children()
    command, args = sdk_command(SERVER)
    added = session.add_mcp_server(
        "fs",
        command=command,
        args=args,
        env={"KELVRA_PROBE": "from the host"},
        timeout_ms=20000,
    )
    assert added == len(SERVER_TOOLS)
    names = session.tool_names()
    assert [n for n in names if n.startswith("mcp__fs__")] == sorted(
        f"mcp__fs__{tool}" for tool in SERVER_TOOLS
    )
    assert session.mcp_status()["fs"] == {
        "connected": True,
        "tool_count": len(SERVER_TOOLS),
        "error": None,
        "state": "connected",
        "error_at": None,
        "reconnects": 0,
    }
    assert len(server_children() - before) == 1

    call = tool_reply("mcp__fs__echo", {"text": "hé from the server"})
    env_call = tool_reply("mcp__fs__env", {"name": "KELVRA_PROBE"})
    provider.script([call, env_call, text_reply("echoed")])
    assert session.send("echo it").text == "echoed"
    first, second, third = provider.requests()
    assert "mcp__fs__echo" in [tool["name"] for tool in first["json"]["tools"]]
    assert tool_result_text(second, call["anthropic"]["content"][0]["id"]) == "hé from the server"
    assert tool_result_text(third, env_call["anthropic"]["content"][0]["id"]) == "from the host"

    assert session.remove_mcp_server("fs") is None
    assert not [n for n in session.tool_names() if n.startswith("mcp__fs__")]
    assert session.mcp_status()["fs"] == {
        "connected": False,
        "tool_count": 0,
        "error": None,
        "state": "disconnected",
        "error_at": None,
        "reconnects": 0,
    }
    assert not server_children() - before

    # A model that still calls a removed tool gets a failed result, and the run goes on.
    provider.script([tool_reply("mcp__fs__echo", {"text": "gone"}), text_reply("noticed")])
    assert session.send("echo again").text == "noticed"
    assert session.remove_mcp_server("fs") is None
    assert session.remove_mcp_server("never-added") is None
    assert "never-added" not in session.mcp_status()


def test_each_send_offers_the_tools_the_session_has_when_it_starts(provider, session):
    # The session keeps what it offers between sends; a server added or removed between two
    # sends is in (or out of) the very next request, and the sends in between offer the same.
    def offered():
        return {tool["name"] for tool in provider.requests()[-1]["json"]["tools"]}

    served = {f"mcp__fs__{tool}" for tool in SERVER_TOOLS}
    provider.script([text_reply("one"), text_reply("two")])
    session.send("one")
    session.send("two")
    plain = offered()
    assert plain == set(session.tool_names()) and not plain & served
    command, args = sdk_command(SERVER)
    assert session.add_mcp_server("fs", command=command, args=args, timeout_ms=20000) == len(
        SERVER_TOOLS
    )
    provider.script([text_reply("three"), text_reply("four")])
    session.send("three")
    assert offered() == plain | served
    session.send("four")
    assert offered() == plain | served
    assert session.remove_mcp_server("fs") is None
    provider.script([text_reply("five")])
    session.send("five")
    assert offered() == plain


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"transport": "ws", "url": "ws://127.0.0.1:1"},
            "Unknown transport 'ws'. Use 'stdio', 'http', or 'streamable-http'",
        ),
        (
            {"transport": "Stdio", "command": "x"},
            "Unknown transport 'Stdio'. Use 'stdio', 'http', or 'streamable-http'",
        ),
        ({}, "'command' is required for stdio transport"),
        ({"transport": "http"}, "'url' is required for http transport"),
        ({"transport": "streamable-http"}, "'url' is required for streamable-http transport"),
        ({"transport": "streamable_http"}, "'url' is required for streamable-http transport"),
    ],
)
def test_a_server_without_what_its_transport_needs_is_refused_before_registering(
    session, kwargs, message
):
    with pytest.raises(RuntimeError) as raised:
        session.add_mcp_server("fs", **kwargs)
    assert str(raised.value) == message
    assert session.mcp_status() == {}


@pytest.mark.parametrize(
    "kwargs",
    [
        {"args": "one string"},
        {"command": "x", "env": {"A": 1}},
        {"command": "x", "headers": ["A"]},
        {"command": "x", "timeout_ms": -1},
    ],
)
def test_arguments_of_the_wrong_type_are_refused(session, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        session.add_mcp_server("fs", **kwargs)


def test_a_server_that_cannot_start_is_reported_and_adds_nothing(session):
    with pytest.raises(RuntimeError) as raised:
        session.add_mcp_server("fs", command="/nonexistent/mcp-server")
    message = str(raised.value)
    assert message.startswith(
        "add_mcp_server failed: Tool error: fs: Failed to connect MCP server: "
    )
    status = session.mcp_status()["fs"]
    assert status["connected"] is False and status["tool_count"] == 0
    assert status["error"] and status["error"] in message
    assert not [n for n in session.tool_names() if n.startswith("mcp__fs__")]


def test_a_streamable_http_server_that_is_not_there_fails_to_connect(session):
    with pytest.raises(RuntimeError, match="^add_mcp_server failed: Tool error: web: "):
        session.add_mcp_server(
            "web",
            transport="streamable_http",
            url="http://127.0.0.1:1/mcp",
            headers={"X-Test": "1"},
            timeout_ms=2000,
        )


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.05)


def add_fixture(session, name, *server_args):
    command, args = sdk_command(SERVER, *server_args)
    return session.add_mcp_server(name, command=command, args=args, timeout_ms=20000)


def test_a_server_added_again_with_fewer_tools_leaves_no_stale_ones(session):
    before = server_children()
    assert add_fixture(session, "fs") == len(SERVER_TOOLS)
    assert add_fixture(session, "fs", "--tools", "echo,sleep") == 2
    assert [n for n in session.tool_names() if n.startswith("mcp__fs__")] == [
        "mcp__fs__echo",
        "mcp__fs__sleep",
    ]
    assert session.mcp_status()["fs"]["tool_count"] == 2
    # The replaced connection's child has ended; only the new one runs.
    wait_for(lambda: len(server_children() - before) == 1)
    session.remove_mcp_server("fs")
    assert not server_children() - before


def test_removing_a_server_leaves_one_whose_name_it_begins(provider, session):
    add_fixture(session, "fs", "--tools", "echo")
    add_fixture(session, "fs__x", "--tools", "echo")
    session.remove_mcp_server("fs")
    # "fs__x" would not split back from a joined name: its tool is offered under one of its own.
    [name] = [n for n in session.tool_names() if n.startswith("mcp__")]
    assert name.startswith("mcp__fs_x___echo_")
    assert session.mcp_status()["fs__x"]["connected"] is True

    call = tool_reply(name, {"text": "still here"})
    provider.script([call, text_reply("ok")])
    assert session.send("echo").text == "ok"
    tool_use_id = call["anthropic"]["content"][0]["id"]
    assert tool_result_text(provider.requests()[1], tool_use_id) == "still here"
    session.remove_mcp_server("fs__x")


def test_removing_a_server_while_a_run_calls_it_fails_that_call_only(provider, session):
    before = server_children()
    add_fixture(session, "fs")
    provider.script([tool_reply("mcp__fs__sleep", {"seconds": 60}), text_reply("carried on")])
    stream = session.stream("sleep")
    events = []
    for event in stream:
        events.append(event)
        if event.event_type == "tool_start":
            break
    started = time.monotonic()
    session.remove_mcp_server("fs")
    assert not server_children() - before
    events = paired(events + list(stream))
    assert time.monotonic() - started < 30
    end = next(e for e in events if e.event_type == "tool_end")
    assert end.tool_name == "mcp__fs__sleep" and end.exit_code != 0
    assert "slept" not in end.tool_output
    assert events[-1].event_type == "end" and events[-1].text == "carried on"


def offered(request):
    return [tool["name"] for tool in request["json"].get("tools", [])]


AGENT_TYPES = {
    # Its own rules let a team member (never permissive) call the server's tools.
    "echoer.md": "---\nname: echoer\ndescription: Echoes\npermissions:\n  allow: [mcp__fs]\n---\n",
    "sealed.md": "---\nname: sealed\ndescription: No MCP\npermissions:\n  deny: [mcp__fs]\n---\n",
}


def delegation(kind, agent):
    """The parent's call of the delegation tool `kind` for one child of `agent`, and the replies
    that come before that child's first request."""
    task = {
        "agent": agent,
        "description": "Echo",
        "prompt": "echo through the server",
        "permissive": True,
    }
    if kind == "task":
        return tool_reply("task", task), []
    if kind == "parallel_task":
        return tool_reply("parallel_task", {"tasks": [task]}), []
    # run_team: the lead's task list first; the worker is the child, the reviewer approves.
    return (
        tool_reply("run_team", {"goal": "echo", "worker_agent": agent, "max_steps": 5}),
        [text_reply('{"tasks": ["echo through the server"]}')],
    )


@pytest.mark.parametrize("kind", ["task", "parallel_task", "run_team"])
def test_delegated_children_list_and_call_the_sessions_server_tools(
    provider, session, tmp_path, kind
):
    for name, text in AGENT_TYPES.items():
        (tmp_path / name).write_text(text)
    assert session.register_agent_dir(str(tmp_path)) == 2
    add_fixture(session, "fs", "--tools", "echo,env")

    call, before = delegation(kind, "general" if kind != "run_team" else "echoer")
    echo = tool_reply("mcp__fs__echo", {"text": "from the child"})
    after = [text_reply("APPROVED: fine")] if kind == "run_team" else []
    provider.script(
        [call, *before, echo, text_reply("child echoed"), *after, text_reply("parent done")]
    )
    assert session.send("delegate").text == "parent done"
    requests = provider.requests()
    child = 1 + len(before)
    assert {"mcp__fs__echo", "mcp__fs__env"} <= set(offered(requests[child]))
    assert not {"task", "parallel_task", "run_team"} & set(offered(requests[child]))
    assert (
        tool_result_text(requests[child + 1], echo["anthropic"]["content"][0]["id"])
        == "from the child"
    )
    assert "child echoed" in json.dumps(requests[-1]["json"]["messages"][-1])

    # A type whose rules refuse the server's tools is not offered them.
    call, before = delegation(kind, "sealed")
    provider.script(
        [call, *before, text_reply("nothing to call"), *after, text_reply("parent done")]
    )
    start = len(requests)
    assert session.send("delegate again").text == "parent done"
    sealed = provider.requests()[start + 1 + len(before)]
    assert not [name for name in offered(sealed) if name.startswith("mcp__")]
    assert "read" in offered(sealed)
    session.remove_mcp_server("fs")


VALID_NAME = re.compile(r"^[a-zA-Z0-9_-]{1,64}$")


def test_tool_names_are_valid_for_providers_and_calls_reach_the_real_tools(provider, session):
    """Tool names providers refuse, and two servers whose joined names are the same, against the
    SDK's own server: each tool is offered under a valid name of its own, the same each time, a
    call under it reaches the server's tool of the real name, and removing one server removes only
    its tools."""
    odd = ["a/b", "..", "has space", "x" * 200, "plain"]

    def add(name, tools):
        command, args = sdk_command(SERVER, "--named", json.dumps(tools))
        return session.add_mcp_server(name, command=command, args=args, timeout_ms=20000)

    assert add("odd", odd) == len(odd)
    assert add("a__b", ["c"]) == 1
    assert add("a", ["b__c"]) == 1
    mcp_names = [n for n in session.tool_names() if n.startswith("mcp__")]
    assert len(mcp_names) == len(set(mcp_names)) == len(odd) + 2
    assert all(VALID_NAME.match(n) for n in mcp_names), mcp_names
    # Names that are valid and split back stay as they are joined.
    assert {"mcp__odd__plain", "mcp__a__b__c"} <= set(mcp_names)
    assert len([n for n in mcp_names if n.startswith("mcp__odd___")]) == len(odd) - 1
    assert len([n for n in mcp_names if n.startswith("mcp__a_b___c_")]) == 1

    # The model is offered them under those names and its calls reach the right tools.
    calls = [tool_reply(name, {}) for name in mcp_names]
    provider.script(calls + [text_reply("done")])
    assert session.send("call them all").text == "done"
    requests = provider.requests()
    offered = {tool["name"] for tool in requests[0]["json"]["tools"]}
    assert set(mcp_names) <= offered and all(VALID_NAME.match(n) for n in offered)
    results = {}
    for call, request in zip(calls, requests[1:]):
        tool_use = call["anthropic"]["content"][0]
        results[tool_use["name"]] = tool_result_text(request, tool_use["id"])
    real = sorted(r.removeprefix("called ") for r in results.values())
    assert real == sorted(odd + ["c", "b__c"])
    assert results["mcp__a__b__c"] == "called b__c"

    # The same names again for the same tools; removing "a__b" leaves "a" its tool.
    assert session.remove_mcp_server("a__b") is None
    assert add("a__b", ["c"]) == 1
    assert sorted(n for n in session.tool_names() if n.startswith("mcp__")) == sorted(mcp_names)
    assert session.remove_mcp_server("a__b") is None
    left = [n for n in session.tool_names() if n.startswith("mcp__")]
    assert "mcp__a__b__c" in left and len(left) == len(mcp_names) - 1
    call = tool_reply("mcp__a__b__c", {})
    provider.script([call, text_reply("still there")])
    assert session.send("call it").text == "still there"
    assert (
        tool_result_text(provider.requests()[-1], call["anthropic"]["content"][0]["id"])
        == "called b__c"
    )
    for server in ("odd", "a"):
        assert session.remove_mcp_server(server) is None
