"""MCP servers that restart, fail at start, end between calls or take too long, played by the
official SDK's own servers: what the model is told and what mcp_status says."""

import os
import signal
import time

import pytest

from kelvra_code import Agent
from helpers import child_processes, sdk_command
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)
from test_mcp_http import SdkServer
from test_mcp_live import SERVER, tool_result_text, wait_for


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


def call_echo(provider, session, server, text):
    """Has the model call `server`'s echo with `text`; the tool result's text."""
    call = tool_reply(f"mcp__{server}__echo", {"text": text})
    provider.script([call, text_reply("done")])
    assert session.send("echo").text == "done"
    return tool_result_text(provider.requests()[-1], call["anthropic"]["content"][0]["id"])


class RestartableServer(SdkServer):
    """An SDK HTTP server that can be started again on the port it had."""

    def __init__(self, *args):
        self.args = args
        super().__init__(*args)

    def restart(self, *more):
        self.stop()
        port = self.port
        SdkServer.__init__(self, *self.args, "--port", str(port), *more)
        assert self.port == port


@pytest.mark.parametrize(
    "transport, args, path",
    [
        ("http", ["--transport", "sse"], "/sse"),
        ("streamable-http", ["--transport", "streamable"], "/mcp"),
    ],
    ids=["sse", "streamable"],
)
def test_an_http_server_restarted_between_two_calls_is_reconnected(
    provider, session, transport, args, path
):
    server = RestartableServer(*args)
    try:
        session.add_mcp_server("web", transport=transport, url=server.url(path), timeout_ms=20000)
        assert call_echo(provider, session, "web", "before") == "before"
        before = time.time()
        server.restart()
        assert call_echo(provider, session, "web", "after") == "after"
        status = session.mcp_status()["web"]
        assert status["state"] == "connected" and status["connected"] is True
        assert status["reconnects"] == 1
        assert status["tool_count"] == 7
        assert status["error"].startswith("The MCP server")
        assert before <= status["error_at"] <= time.time()

        # Gone for good: the call fails, and the status says so.
        server.stop()
        if transport == "http":
            wait_for(lambda: session.mcp_status()["web"]["state"] == "reconnecting")
        call = tool_reply("mcp__web__echo", {"text": "lost"})
        provider.script([call, text_reply("noticed")])
        assert session.send("echo").text == "noticed"
        result = tool_result_text(provider.requests()[-1], call["anthropic"]["content"][0]["id"])
        status = session.mcp_status()["web"]
        assert status["state"] == "failed"
        assert status["error"] in result
    finally:
        server.stop()


def test_a_stdio_server_that_fails_at_start_shows_its_stderr(session):
    command, args = sdk_command(SERVER, "--import", "renamed_sdk_class")
    with pytest.raises(RuntimeError) as raised:
        session.add_mcp_server("fs", command=command, args=args, timeout_ms=20000)
    message = str(raised.value)
    assert "the process ended with code 1; its last output on stderr: Traceback" in message
    assert message.endswith("ModuleNotFoundError: No module named 'renamed_sdk_class'")
    status = session.mcp_status()["fs"]
    assert status["state"] == "failed" and status["error"] in message


def test_a_stdio_server_killed_between_two_calls_runs_again_for_the_next(provider, session):
    before = child_processes(b"sdk_server.py")
    command, args = sdk_command(SERVER)
    session.add_mcp_server("fs", command=command, args=args, timeout_ms=20000)
    assert call_echo(provider, session, "fs", "first") == "first"
    (first,) = child_processes(b"sdk_server.py") - before
    # The server's process group, which it leads (sdk_peer.py's: the server ends with it).
    os.killpg(first, signal.SIGKILL)
    wait_for(lambda: session.mcp_status()["fs"]["state"] == "failed")
    assert call_echo(provider, session, "fs", "second") == "second"
    (second,) = child_processes(b"sdk_server.py") - before
    assert second != first
    status = session.mcp_status()["fs"]
    assert status["state"] == "connected" and status["reconnects"] == 1


def test_a_slow_tool_past_its_time_out_is_cancelled_at_the_server(provider, session, tmp_path):
    record = tmp_path / "cancelled.txt"
    server = SdkServer("--transport", "streamable", "--record", str(record))
    try:
        session.add_mcp_server(
            "slow", transport="streamable-http", url=server.url("/mcp"), timeout_ms=1000
        )
        call = tool_reply("mcp__slow__sleep", {"seconds": 30})
        provider.script([call, text_reply("gave up")])
        started = time.monotonic()
        assert session.send("sleep").text == "gave up"
        assert time.monotonic() - started < 10
        result = tool_result_text(provider.requests()[-1], call["anthropic"]["content"][0]["id"])
        assert result.startswith("MCP tool error: ")
        wait_for(lambda: record.exists() and record.read_text() == "cancelled\n")
        assert session.mcp_status()["slow"]["state"] == "connected"
    finally:
        server.stop()
