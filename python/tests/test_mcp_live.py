"""MCP servers added to and removed from a live session, and the tools the session offers."""

import os
import sys
import time

import pytest

from kelvra_code import Agent
from helpers import child_processes
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


def test_tool_names_lists_the_session_tools(session):
    names = session.tool_names()
    assert isinstance(names, list) and all(isinstance(n, str) for n in names)
    assert {"read", "write", "bash", "grep", "glob"} <= set(names)
    assert len(set(names)) == len(names)

SERVER = os.path.join(os.path.dirname(__file__), "..", "..", "core", "mcp", "testdata",
                      "sdk_server.py")
SERVER_TOOLS = ["echo", "image", "resource", "fail", "env", "notify", "sleep"]


def server_children():
    """The fixture servers this process runs as its children now."""
    return child_processes(b"sdk_server.py")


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


def test_a_live_session_gains_a_server_its_model_calls_and_loses_it_again(provider, session):
    before = server_children()
    added = session.add_mcp_server("fs", command=sys.executable, args=[os.path.abspath(SERVER)],
                                   env={"KELVRA_PROBE": "from the host"}, timeout_ms=20000)
    assert added == len(SERVER_TOOLS)
    names = session.tool_names()
    assert [n for n in names if n.startswith("mcp__fs__")] == \
        sorted(f"mcp__fs__{tool}" for tool in SERVER_TOOLS)
    assert session.mcp_status()["fs"] == {"connected": True, "tool_count": len(SERVER_TOOLS),
                                          "error": None}
    assert len(server_children() - before) == 1

    call = tool_reply("mcp__fs__echo", {"text": "hé from the server"})
    env_call = tool_reply("mcp__fs__env", {"name": "KELVRA_PROBE"})
    provider.script([call, env_call, text_reply("echoed")])
    assert session.send("echo it").text == "echoed"
    first, second, third = provider.requests()
    assert "mcp__fs__echo" in [tool["name"] for tool in first["json"]["tools"]]
    assert tool_result_text(second, call["anthropic"]["content"][0]["id"]) == \
        "hé from the server"
    assert tool_result_text(third, env_call["anthropic"]["content"][0]["id"]) == "from the host"

    assert session.remove_mcp_server("fs") is None
    assert not [n for n in session.tool_names() if n.startswith("mcp__fs__")]
    assert session.mcp_status()["fs"] == {"connected": False, "tool_count": 0, "error": None}
    assert not server_children() - before

    # A model that still calls a removed tool gets a failed result, and the run goes on.
    provider.script([tool_reply("mcp__fs__echo", {"text": "gone"}), text_reply("noticed")])
    assert session.send("echo again").text == "noticed"
    assert session.remove_mcp_server("fs") is None
    assert session.remove_mcp_server("never-added") is None
    assert "never-added" not in session.mcp_status()


@pytest.mark.parametrize("kwargs, message", [
    ({"transport": "ws", "url": "ws://127.0.0.1:1"},
     "Unknown transport 'ws'. Use 'stdio', 'http', or 'streamable-http'"),
    ({"transport": "Stdio", "command": "x"},
     "Unknown transport 'Stdio'. Use 'stdio', 'http', or 'streamable-http'"),
    ({}, "'command' is required for stdio transport"),
    ({"transport": "http"}, "'url' is required for http transport"),
    ({"transport": "streamable-http"}, "'url' is required for streamable-http transport"),
    ({"transport": "streamable_http"}, "'url' is required for streamable-http transport"),
])
def test_a_server_without_what_its_transport_needs_is_refused_before_registering(
        session, kwargs, message):
    with pytest.raises(RuntimeError) as raised:
        session.add_mcp_server("fs", **kwargs)
    assert str(raised.value) == message
    assert session.mcp_status() == {}


@pytest.mark.parametrize("kwargs", [
    {"args": "one string"},
    {"command": "x", "env": {"A": 1}},
    {"command": "x", "headers": ["A"]},
    {"command": "x", "timeout_ms": -1},
])
def test_arguments_of_the_wrong_type_are_refused(session, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        session.add_mcp_server("fs", **kwargs)


def test_a_server_that_cannot_start_is_reported_and_adds_nothing(session):
    with pytest.raises(RuntimeError) as raised:
        session.add_mcp_server("fs", command="/nonexistent/mcp-server")
    message = str(raised.value)
    assert message.startswith(
        "add_mcp_server failed: Tool error: fs: Failed to connect MCP server: ")
    status = session.mcp_status()["fs"]
    assert status["connected"] is False and status["tool_count"] == 0
    assert status["error"] and status["error"] in message
    assert not [n for n in session.tool_names() if n.startswith("mcp__fs__")]


def test_a_streamable_http_server_that_is_not_there_fails_to_connect(session):
    with pytest.raises(RuntimeError, match="^add_mcp_server failed: Tool error: web: "):
        session.add_mcp_server("web", transport="streamable_http", url="http://127.0.0.1:1/mcp",
                               headers={"X-Test": "1"}, timeout_ms=2000)


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.05)


def add_fixture(session, name, *server_args):
    return session.add_mcp_server(name, command=sys.executable,
                                  args=[os.path.abspath(SERVER), *server_args], timeout_ms=20000)


def test_a_server_added_again_with_fewer_tools_leaves_no_stale_ones(session):
    before = server_children()
    assert add_fixture(session, "fs") == len(SERVER_TOOLS)
    assert add_fixture(session, "fs", "--tools", "echo,sleep") == 2
    assert [n for n in session.tool_names() if n.startswith("mcp__fs__")] == \
        ["mcp__fs__echo", "mcp__fs__sleep"]
    assert session.mcp_status()["fs"]["tool_count"] == 2
    # The replaced connection's child has ended; only the new one runs.
    wait_for(lambda: len(server_children() - before) == 1)
    session.remove_mcp_server("fs")
    assert not server_children() - before


def test_removing_a_server_leaves_one_whose_name_it_begins(provider, session):
    add_fixture(session, "fs", "--tools", "echo")
    add_fixture(session, "fs__x", "--tools", "echo")
    session.remove_mcp_server("fs")
    assert [n for n in session.tool_names() if n.startswith("mcp__")] == ["mcp__fs__x__echo"]
    assert session.mcp_status()["fs__x"]["connected"] is True

    call = tool_reply("mcp__fs__x__echo", {"text": "still here"})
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
    events += list(stream)
    assert time.monotonic() - started < 30
    end = next(e for e in events if e.event_type == "tool_end")
    assert end.tool_name == "mcp__fs__sleep" and end.exit_code != 0
    assert "slept" not in end.tool_output
    assert events[-1].event_type == "end" and events[-1].text == "carried on"
