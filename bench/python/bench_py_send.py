#!/usr/bin/env python3
"""Per-turn overhead of Session.send over the engine's own AgentSession::send.

The same scripted conversation runs both ways against one scripted provider server on
127.0.0.1: 100 sends, each with a 100-message history, once through the module's Session.send
and once through the engine directly (the kelvra_session_send executable, which sends one untimed
prompt first, as the module's session has when it runs again). Each side runs five times,
alternating, and keeps its fastest. Run from the repository root after `make build`.
Last line: `ratio: R`, the Python time over the engine time.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(BUILD, "python"))

import kelvra_code  # noqa: E402

TURNS = 100
HISTORY = 100
ROUNDS = 5


def reply(i):
    return {
        "stream": True,
        "anthropic": {
            "id": f"msg_{i}",
            "model": "m",
            "stop_reason": "end_turn",
            "usage": {"input_tokens": 100, "output_tokens": 10},
            "content": [{"type": "text", "text": f"Answer number {i}, with a few words of text."}],
        },
    }


def history():
    messages = []
    for i in range(HISTORY // 2):
        messages.append(
            {
                "role": "user",
                "content": [
                    {
                        "type": "text",
                        "text": f"Question {i}: what does function_{i} in module_{i}.py do?",
                    }
                ],
            }
        )
        messages.append(
            {
                "role": "assistant",
                "content": [
                    {
                        "type": "text",
                        "text": f"function_{i} reads its input, checks it and returns the "
                        f"parsed value; it is called from {i} places.",
                    }
                ],
            }
        )
    return messages


def script(base, replies):
    req = urllib.request.Request(
        base + "/__script",
        data=json.dumps(replies).encode(),
        method="POST",
        headers={"Content-Type": "application/json"},
    )
    urllib.request.urlopen(req, timeout=10).read()


def main():
    server = subprocess.Popen(
        [os.path.join(BUILD, "testing", "kelvra_provider_server")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    server.stdin.write("[]")
    server.stdin.close()
    base = f"http://127.0.0.1:{int(server.stdout.readline())}"
    config = f"""
default_model = "anthropic/m"
providers {{
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "{base}/v1"
  models {{ id = "m" }}
}}
"""
    messages = history()
    replies = [reply(i) for i in range(TURNS)]
    try:
        with tempfile.TemporaryDirectory(prefix="kelvra-bench-send-") as workspace:
            config_path = os.path.join(workspace, "agent.hcl")
            history_path = os.path.join(workspace, "history.json")
            with open(config_path, "w") as f:
                f.write(config)
            with open(history_path, "w") as f:
                json.dump(messages, f)
            session = kelvra_code.Agent.create(config).session(workspace)
            engine, python = [], []
            for _ in range(ROUNDS):
                script(base, [reply(TURNS)] + replies)
                out = subprocess.run(
                    [
                        os.path.join(BUILD, "testing", "kelvra_session_send"),
                        config_path,
                        workspace,
                        str(TURNS),
                        history_path,
                    ],
                    capture_output=True,
                    text=True,
                    check=True,
                ).stdout
                engine.append(float(out.split("seconds:")[1]))
                script(base, replies)
                started = time.perf_counter()
                for i in range(TURNS):
                    session.send(f"turn {i}", history=messages)
                python.append(time.perf_counter() - started)
    finally:
        server.terminate()
        server.wait(timeout=10)
    best_engine, best_python = min(engine), min(python)
    print(f"engine AgentSession::send: {best_engine / TURNS * 1e3:8.3f} ms per turn")
    print(f"python Session.send:       {best_python / TURNS * 1e3:8.3f} ms per turn")
    print(f"ratio: {best_python / best_engine:.3f}")


if __name__ == "__main__":
    main()
