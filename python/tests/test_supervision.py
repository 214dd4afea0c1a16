"""Supervision: a session whose hooks go to a harness speaking the Tovrin Protocol over stdio,
HTTP, WebSocket and WebSocket over TLS. The harness (testing/harness/tovrin_harness.py) blocks,
modifies, defers and allows the model's tool calls; a harness that goes away lets them run."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from kelvra_code import Agent, HttpTransport, SessionOptions, StdioTransport, WebSocketTransport
from scripted import provider, text_reply, tool_reply  # noqa: F401  (the fixture)

HARNESS_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "testing", "harness")
HARNESS = os.path.abspath(os.path.join(HARNESS_DIR, "tovrin_harness.py"))
sys.path.insert(0, os.path.abspath(HARNESS_DIR))
import tovrin_harness  # noqa: E402


def wait_port(path, proc=None, limit=30):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if os.path.exists(path):
            return int(open(path).read())
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.02)
    raise AssertionError("the harness did not start")


class Harness:
    """One harness for one test: in this process for HTTP (so that opening the session must let
    go of the interpreter lock while it waits for the handshake), a child process otherwise."""

    def __init__(self, mode, script, tmp_path):
        self.mode = mode
        self.proc = None
        self.server = None
        script_path = tmp_path / "script.json"
        script_path.write_text(json.dumps(script))
        self.log = tmp_path / "log.jsonl"
        self.log.write_text("")
        port_file = str(tmp_path / "port")
        if mode == "stdio":
            self.transport = StdioTransport(
                sys.executable, [HARNESS, "stdio", str(script_path), str(self.log)]
            )
            return
        if mode == "http":
            brain = tovrin_harness.Brain(str(script_path), str(self.log))
            started = threading.Thread(
                target=tovrin_harness.run_http, args=(brain, port_file), daemon=True
            )
            started.start()
            port = wait_port(port_file)
            self.transport = HttpTransport(f"http://127.0.0.1:{port}/tovrin", auth_token="t0k")
            return
        args = [sys.executable, HARNESS, mode, str(script_path), str(self.log), port_file]
        if mode == "wss":
            cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
            subprocess.run(
                [
                    "openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-keyout",
                    key,
                    "-out",
                    cert,
                    "-days",
                    "1",
                    "-subj",
                    "/CN=127.0.0.1",
                    "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost",
                ],
                check=True,
                capture_output=True,
            )
            os.environ["SSL_CERT_FILE"] = cert
            args += [cert, key]
        self.proc = subprocess.Popen(args)
        port = wait_port(port_file, self.proc)
        scheme = "wss" if mode == "wss" else "ws"
        self.transport = WebSocketTransport(f"{scheme}://127.0.0.1:{port}/tovrin", auth_token="t0k")

    def messages(self):
        return [json.loads(line)["message"] for line in self.log.read_text().splitlines() if line]

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


def supervised_session(provider, workspace, harness):
    options = SessionOptions()
    options.tovrin_transport = harness.transport
    return Agent.create(provider.config()).session(str(workspace), options=options, permissive=True)


@pytest.mark.parametrize("mode", ["stdio", "http", "ws", "wss"])
def test_the_harness_blocks_modifies_defers_and_allows_tool_calls(
    provider, workspace, tmp_path, capfd, mode
):
    harness = Harness(
        mode,
        {
            "pre_action": [
                {"result": {"decision": "block", "reason": "not that file"}},
                {
                    "result": {
                        "decision": "modify",
                        "modified_payload": {"args": {"command": "echo modified > c.txt"}},
                    }
                },
                {"result": {"decision": "defer", "retry_after_ms": 10, "reason": "later"}},
                {"result": {"decision": "allow"}},
            ]
        },
        tmp_path,
    )
    try:
        session = supervised_session(provider, workspace, harness)
        assert "TOVRIN" not in capfd.readouterr().err
        provider.script(
            [
                tool_reply("bash", {"command": "echo one > a.txt"}),
                tool_reply("bash", {"command": "echo two > b.txt"}),
                tool_reply("bash", {"command": "echo three > d.txt"}),
                tool_reply("bash", {"command": "echo four > e.txt"}),
                text_reply("done"),
            ]
        )
        result = session.send("write some files")
        assert result.text == "done"
        assert not (workspace / "a.txt").exists()
        assert not (workspace / "b.txt").exists()
        assert (workspace / "c.txt").read_text() == "modified\n"
        assert (workspace / "d.txt").read_text() == "three\n"
        assert (workspace / "e.txt").read_text() == "four\n"
        # The model was told why its first call did not run.
        last = provider.requests()[-1]["json"]["messages"]
        results = [
            block
            for message in last
            for block in message["content"]
            if isinstance(block, dict) and block.get("type") == "tool_result"
        ]
        assert "not that file" in json.dumps(results[0])

        sent = harness.messages()
        assert sent[0]["method"] == "tovrin/handshake"
        actions = [
            m["params"]["payload"]
            for m in sent
            if m.get("params", {}).get("event_type") == "pre_action"
        ]
        assert [a["arguments"]["command"] for a in actions] == [
            "echo one > a.txt",
            "echo two > b.txt",
            "echo three > d.txt",
            "echo four > e.txt",
        ]
        assert actions[0]["tool"] == "bash"
        assert actions[0]["working_directory"] == str(workspace)
        assert "pre_prompt" in {m["params"].get("event_type") for m in sent if "params" in m}
    finally:
        harness.stop()


def test_a_harness_that_goes_away_lets_the_session_run(provider, workspace, tmp_path, capfd):
    harness = Harness(
        "ws", {"pre_action": [{"result": {"decision": "block", "reason": "no"}}]}, tmp_path
    )
    session = supervised_session(provider, workspace, harness)
    harness.stop()
    provider.script([tool_reply("bash", {"command": "echo ran > x.txt"}), text_reply("done")])
    started = time.monotonic()
    assert session.send("go").text == "done"
    assert time.monotonic() - started < 30
    assert (workspace / "x.txt").read_text() == "ran\n"


def test_a_harness_that_refuses_the_handshake_supervises_nothing(
    provider, workspace, tmp_path, capfd
):
    harness = Harness(
        "stdio", {"handshake": {"error": {"code": 1, "message": "go away"}}}, tmp_path
    )
    session = supervised_session(provider, workspace, harness)
    err = capfd.readouterr().err
    assert (
        "kelvra-code: failed to create TOVRIN executor: Protocol error: Handshake failed: "
        "go away — continuing without TOVRIN\n"
    ) in err
    provider.script([tool_reply("bash", {"command": "echo ran > x.txt"}), text_reply("done")])
    assert session.send("go").text == "done"
    assert (workspace / "x.txt").read_text() == "ran\n"
