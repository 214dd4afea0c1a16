"""MCP servers reached over HTTP, played by the official SDK's own apps on 127.0.0.1: its SSE app
(the endpoint announced on the event stream, replies on the stream) and its streamable-HTTP app
with event-stream and with JSON replies."""

import json
import os
import subprocess
import time
import urllib.request

import pytest

from helpers import sdk_command, tool_result_text
from kelvra_code import Agent
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)
from test_mcp_live import wait_for

SERVER = os.path.join(
    os.path.dirname(__file__), "..", "..", "core", "mcp", "testdata", "sdk_http_server.py"
)
TOOLS = ["echo", "image", "resource", "fail", "env", "notify", "sleep"]


@pytest.fixture
def session(provider, tmp_path):
    return Agent.create(provider.config()).session(str(tmp_path), permissive=True)


class SdkServer:
    """sdk_http_server.py run with `args`, for one test."""

    def __init__(self, *args):
        command, command_args = sdk_command(SERVER, *args)
        self.process = subprocess.Popen([command, *command_args], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stats(self):
        with urllib.request.urlopen(self.url("/stats"), timeout=10) as reply:
            return json.load(reply)

    def stop(self):
        """Kills the server and waits for its end: the port is free again then."""
        self.process.kill()
        self.process.wait()
        # The server forked for sdk_peer.py ends a moment after it; its output closes then.
        self.process.stdout.read()


@pytest.mark.parametrize(
    "transport, args, path",
    [
        ("http", ["--transport", "sse"], "/sse"),
        ("streamable-http", ["--transport", "streamable"], "/mcp"),
        ("streamable-http", ["--transport", "streamable", "--json"], "/mcp"),
    ],
    ids=["sse", "streamable-events", "streamable-json"],
)
def test_a_session_lists_calls_and_closes_an_sdk_http_server(
    provider, session, transport, args, path
):
    server = SdkServer(*args)
    try:
        added = session.add_mcp_server(
            "web", transport=transport, url=server.url(path), timeout_ms=20000
        )
        assert added == len(TOOLS)
        assert [n for n in session.tool_names() if n.startswith("mcp__web__")] == sorted(
            f"mcp__web__{tool}" for tool in TOOLS
        )
        assert session.mcp_status()["web"] == {
            "connected": True,
            "tool_count": len(TOOLS),
            "error": None,
            "state": "connected",
            "error_at": None,
            "reconnects": 0,
        }

        # "notify" sends a log message and a tool-list change before its reply, on the same
        # stream: they are taken as notifications and the reply still answers the call.
        echo = tool_reply("mcp__web__echo", {"text": "hé over HTTP"})
        notify = tool_reply("mcp__web__notify", {})
        provider.script([echo, notify, text_reply("done")])
        assert session.send("use the server").text == "done"
        _, second, third = provider.requests()
        assert tool_result_text(second, echo["anthropic"]["content"][0]["id"]) == "hé over HTTP"
        assert tool_result_text(third, notify["anthropic"]["content"][0]["id"]) == "notified"

        started = time.monotonic()
        assert session.remove_mcp_server("web") is None
        assert time.monotonic() - started < 10
        assert session.mcp_status()["web"]["connected"] is False
        # The server sees the session end: the event stream closed and, for streamable HTTP,
        # the session ended with a DELETE.
        wait_for(lambda: server.stats()["streams"] == 0)
        assert server.stats()["deletes"] == (1 if transport == "streamable-http" else 0)
    finally:
        server.stop()
