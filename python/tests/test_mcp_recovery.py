"""MCP servers that restart, fail at start, end between calls or take too long, played by the
official SDK's own servers: what the model is told and what mcp_status says."""

import json
import os
import signal
import threading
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


# --- servers that come back with other tools, under load, broken, or too big to read -----------

HTTP_KINDS = {
    "sse": ("http", "/sse"),
    "streamable": ("streamable-http", "/mcp"),
    "stateless": ("streamable-http", "/mcp"),
}
# How sdk_http_server.py is asked for each kind.
SERVER_ARGS = {
    "sse": ["--transport", "sse"],
    "streamable": ["--transport", "streamable"],
    "stateless": ["--transport", "streamable", "--stateless"],
}


class Fixture:
    """One SDK server named "web" added to `session`, over `kind` ("stdio", "sse",
    "streamable" or "stateless": streamable HTTP without sessions), whose tool list comes from
    `tools_file` each time it starts."""

    def __init__(self, session, kind, tools_file, *more):
        self.session = session
        self.kind = kind
        self.server = None
        args = ["--tools-file", str(tools_file), *more]
        if kind == "stdio":
            command, command_args = sdk_command(SERVER, *args)
            self.before = child_processes(b"sdk_server.py")
            session.add_mcp_server("web", command=command, args=command_args, timeout_ms=20000)
        else:
            transport, path = HTTP_KINDS[kind]
            self.server = RestartableServer(*SERVER_ARGS[kind], *args)
            session.add_mcp_server(
                "web", transport=transport, url=self.server.url(path), timeout_ms=20000
            )

    def restart(self):
        """Ends the server; an HTTP one is started again at once, a stdio one by its next call."""
        if self.server is not None:
            self.server.restart()
            return
        (pid,) = child_processes(b"sdk_server.py") - self.before
        os.killpg(pid, signal.SIGKILL)
        wait_for(lambda: self.session.mcp_status()["web"]["state"] == "failed")

    def stop(self):
        if self.server is not None:
            self.server.stop()


@pytest.fixture
def fixtures():
    made = []
    yield lambda *args: made.append(Fixture(*args)) or made[-1]
    for fixture in made:
        fixture.stop()


def listed(tools_file, **listing):
    tools_file.write_text(json.dumps(listing))


def web_tools(session):
    return sorted(n for n in session.tool_names() if n.startswith("mcp__web__"))


@pytest.mark.parametrize("kind", ["stdio", "sse", "streamable", "stateless"])
def test_a_server_back_with_other_tools_has_the_session_offer_them(
    provider, session, fixtures, tmp_path, kind
):
    tools_file = tmp_path / "tools.json"
    web = fixtures(session, kind, tools_file)
    assert len(web_tools(session)) == 7
    listed(tools_file, tools=["echo", "fail"], named=["fresh"], echo_property="loud")
    web.restart()

    # The first call after the restart is of a tool the server no longer has: it finds the
    # server back, listed anew, and says so.
    gone = session.tool("mcp__web__image", {})
    assert (gone.exit_code, gone.output) == (
        1,
        "MCP tool error: MCP server 'web' no longer has the tool 'image': the server's tools "
        "changed",
    )
    assert web_tools(session) == ["mcp__web__echo", "mcp__web__fail", "mcp__web__fresh"]
    assert session.mcp_status()["web"]["tool_count"] == 3
    fresh = session.tool("mcp__web__fresh", {})
    assert (fresh.exit_code, fresh.output) == (0, "called fresh")

    # The model is offered the new list, schemas and all.
    assert call_echo(provider, session, "web", "after") == "after"
    offered = {tool["name"]: tool for tool in provider.requests()[-1]["json"]["tools"]}
    assert "mcp__web__image" not in offered and "mcp__web__fresh" in offered
    assert "loud" in offered["mcp__web__echo"]["input_schema"]["properties"]


def test_a_stateless_server_back_with_an_added_tool_offers_it_at_the_next_call(
    provider, session, fixtures, tmp_path
):
    tools_file = tmp_path / "tools.json"
    web = fixtures(session, "stateless", tools_file)
    before = web_tools(session)
    assert len(before) == 7
    # Back with every tool it had and one more: no call of a tool it lost tells of the change.
    names = [name.removeprefix("mcp__web__") for name in before]
    listed(tools_file, tools=names, named=["fresh"])
    web.restart()

    assert call_echo(provider, session, "web", "after") == "after"
    assert web_tools(session) == sorted([*before, "mcp__web__fresh"])
    assert session.mcp_status()["web"]["tool_count"] == 8
    # The model is offered it from the next prompt on, and its call goes through.
    provider.script([text_reply("noted")])
    assert session.send("what can you use now?").text == "noted"
    offered = {tool["name"] for tool in provider.requests()[-1]["json"]["tools"]}
    assert "mcp__web__fresh" in offered
    fresh = session.tool("mcp__web__fresh", {})
    assert (fresh.exit_code, fresh.output) == (0, "called fresh")


def test_calls_made_while_a_session_is_renewed_all_go_through(session, fixtures, tmp_path):
    web = fixtures(session, "streamable", tmp_path / "tools.json")
    assert session.tool("mcp__web__echo", {"text": "before"}).output == "before"
    web.restart()
    start = threading.Barrier(25)
    results = [None] * 25

    def call(i):
        start.wait()
        results[i] = session.tool("mcp__web__echo", {"text": f"call {i}"})

    threads = [threading.Thread(target=call, args=(i,)) for i in range(25)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [(r.exit_code, r.output) for r in results] == [(0, f"call {i}") for i in range(25)]
    status = session.mcp_status()["web"]
    assert status["state"] == "connected" and status["reconnects"] == 1
    # None went out without the session id.
    assert web.server.stats()["unsessioned"] == 0


@pytest.mark.parametrize(
    "kind, how",
    [("sse", "stopped"), ("streamable", "stopped"), ("streamable", "refuses every call")],
)
def test_a_server_that_cannot_be_reached_says_so_and_why(session, fixtures, tmp_path, kind, how):
    more = ["--refuse-calls"] if how == "refuses every call" else []
    web = fixtures(session, kind, tmp_path / "tools.json", *more)
    if how == "stopped":
        web.server.stop()
        if kind == "sse":
            wait_for(lambda: session.mcp_status()["web"]["state"] == "reconnecting")
            assert session.mcp_status()["web"]["connected"] is False
    for _ in range(2):
        failed = session.tool("mcp__web__echo", {"text": "lost"})
        assert failed.exit_code == 1
        status = session.mcp_status()["web"]
        assert (status["state"], status["connected"]) == ("failed", False)
        assert status["error"] in failed.output
    cause = {
        "sse": "Couldn't connect to server",
        "streamable": "Couldn't connect to server",
    }[kind]
    if how == "refuses every call":
        cause = "404 Not Found: no such session"
        assert web.server.stats()["unsessioned"] == 0
    assert cause in status["error"], status["error"]


def test_a_result_of_structured_content_alone_reaches_the_model_as_its_json(session, tmp_path):
    tools_file = tmp_path / "tools.json"
    listed(tools_file, tools=["structured"])
    command, args = sdk_command(SERVER, "--tools-file", str(tools_file))
    session.add_mcp_server("fs", command=command, args=args, timeout_ms=20000)
    result = session.tool("mcp__fs__structured", {})
    assert (result.exit_code, result.output) == (0, '{"answer":42}')


def test_the_stderr_an_error_quotes_is_of_the_process_that_ended(session, fixtures, tmp_path):
    tools_file = tmp_path / "tools.json"
    listed(tools_file, tools=["echo", "complain", "exit"])
    web = fixtures(session, "stdio", tools_file)
    assert session.tool("mcp__web__complain", {"text": "Traceback: the old one"}).exit_code == 0
    assert session.tool("mcp__web__echo", {"text": "answered"}).output == "answered"
    web.restart()
    # What it wrote before it last answered does not say how it ended: the status names the
    # signal that ended it and quotes nothing it had written before its reply.
    assert "killed by signal 9" in session.mcp_status()["web"]["error"]
    assert "Traceback: the old one" not in session.mcp_status()["web"]["error"]
    assert session.tool("mcp__web__echo", {"text": "back"}).output == "back"
    assert session.tool("mcp__web__complain", {"text": "answered before"}).exit_code == 0
    ended = session.tool("mcp__web__exit", {"text": "the new end"})
    assert ended.exit_code == 1
    assert ended.output.endswith(
        "the process ended with code 5; its last output on stderr: the new end"
    ), ended.output
    assert "the old one" not in ended.output and "answered before" not in ended.output
    assert "the old one" not in session.mcp_status()["web"]["error"]


def test_calls_racing_an_sse_reconnect_all_go_through(session, fixtures, tmp_path):
    web = fixtures(session, "sse", tmp_path / "tools.json")
    assert session.tool("mcp__web__echo", {"text": "before"}).output == "before"
    threads, calls = 25, 10
    start = threading.Barrier(threads + 1)
    results = [[] for _ in range(threads)]

    def call(i):
        start.wait()
        for k in range(calls):
            results[i].append(session.tool("mcp__web__echo", {"text": f"call {i}.{k}"}))

    # The server comes back on a new stream: the calls meet it reopening, the new session's
    # handshake, and the session after it.
    web.restart()
    running = [threading.Thread(target=call, args=(i,)) for i in range(threads)]
    for thread in running:
        thread.start()
    start.wait()
    for thread in running:
        thread.join()
    outcomes = [(r.exit_code, r.output) for rs in results for r in rs]
    wanted = [(0, f"call {i}.{k}") for i in range(threads) for k in range(calls)]
    failed = [(got, want) for got, want in zip(outcomes, wanted) if got != want]
    assert len(outcomes) == 250 and failed == [], failed[:5]
    status = session.mcp_status()["web"]
    assert status["state"] == "connected" and status["reconnects"] >= 1


@pytest.mark.parametrize("kind", ["stdio", "sse", "streamable"])
def test_a_server_that_asks_the_client_is_answered_at_once(
    provider, session, fixtures, tmp_path, kind
):
    tools_file = tmp_path / "tools.json"
    listed(tools_file, tools=["echo", "ask", "mixed"])
    fixtures(session, kind, tools_file)
    started = time.monotonic()
    asked = session.tool("mcp__web__ask", {})
    # Well within the call's time-out: nothing waited for an answer that never came.
    assert time.monotonic() - started < 5
    assert (asked.exit_code, asked.output) == (0, "ping: {} | roots/list: -32601 Method not found")

    # Items of kinds the client does not read are told in a line each; the texts beside them
    # reach the model.
    call = tool_reply("mcp__web__mixed", {})
    provider.script([call, text_reply("heard")])
    assert session.send("mix").text == "heard"
    assert tool_result_text(provider.requests()[-1], call["anthropic"]["content"][0]["id"]) == (
        "before\n[audio: audio/wav, 12,345 bytes]\n[resource link: file:///notes.txt]\nafter"
    )


@pytest.mark.parametrize("kind", ["stdio", "sse", "streamable"])
def test_a_message_over_the_limit_fails_its_call_at_once(session, fixtures, tmp_path, kind):
    tools_file = tmp_path / "tools.json"
    listed(tools_file, tools=["echo", "big"])
    fixtures(session, kind, tools_file)
    started = time.monotonic()
    result = session.tool("mcp__web__big", {"size": 20_000_000})
    assert time.monotonic() - started < 2
    assert result.exit_code == 1
    assert "over the limit of 16777216 bytes" in result.output, result.output[:300]
    assert session.tool("mcp__web__echo", {"text": "still"}).output == "still"


def test_a_configured_server_that_cannot_start_is_reported_with_why(provider, tmp_path):
    config = provider.config() + (
        'mcp_servers {\n  name = "calc"\n  transport = "stdio"\n'
        '  command = "calc-mcp-server-not-installed"\n}\n'
    )
    session = Agent.create(config).session(str(tmp_path), permissive=True)
    why = "Program not found: calc-mcp-server-not-installed"
    assert session.init_warning.startswith("MCP server 'calc' is not available: ")
    assert why in session.init_warning
    assert why in session.mcp_status()["calc"]["error"]
