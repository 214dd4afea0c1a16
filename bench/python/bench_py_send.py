#!/usr/bin/env python3
"""Per-turn overhead of Session.send over the engine's own AgentSession::send.

The same scripted conversation runs both ways against one scripted provider server on
127.0.0.1: 100 sends, each with a 100-message history, once through the module's Session.send
and once through the engine directly (the kelvra_session_send executable, which sends one untimed
prompt first, as the module's session has when it runs again). Each side runs five times,
alternating, and keeps its fastest.

Beside it, a table of the turn most hosts run, in a permissive session: a send whose model calls
`read` on a small file once and then answers (two model calls), from a history of 10, 1,000 and
10,000 messages, the session's own (resumed from a saved session) or given with the send; the
median time per turn over rounds that alternate between the sizes. The table does not enter the
ratio: it is what the engine costs per turn as a conversation grows.

Run from the repository root after `make build` (KELVRA_BUILD_DIR names another build tree).
Last line: `ratio: R`, the Python time over the engine time.
"""

import json
import os
import statistics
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


READ_SIZES = (10, 1000, 10000)
READ_ROUNDS = 7
READ_TURNS = {10: 20, 1000: 10, 10000: 4}  # sends of one round
READ_KINDS = ("own", "given")


def read_turn_replies(turns):
    """Each turn: a call of `read` on notes.txt, then the answer."""
    out = []
    for i in range(turns):
        call = {"type": "tool_use", "id": f"toolu_{i}", "name": "read"}
        call["input"] = {"file_path": "notes.txt"}
        text = {"type": "text", "text": "Reading the notes."}
        for content, stop in (([text, call], "tool_use"), ([text], "end_turn")):
            out.append(
                {
                    "stream": True,
                    "anthropic": {
                        "id": f"msg_read_{i}_{stop}",
                        "model": "m",
                        "stop_reason": stop,
                        "usage": {"input_tokens": 100, "output_tokens": 10},
                        "content": content,
                    },
                }
            )
    return out


def long_history(count):
    """`count` user and assistant text messages of about 100 characters each."""
    return [
        {
            "role": "assistant" if i % 2 else "user",
            "content": [{"type": "text", "text": f"message {i}: " + "the module layout " * 5}],
        }
        for i in range(count)
    ]


def read_turns(base, agent, workspace):
    """Median seconds per read turn at each of READ_SIZES, rounds alternating between the sizes:
    on the session's own history (a saved session of that many messages, resumed afresh before
    each round) and on a history given with each send."""
    with open(os.path.join(workspace, "notes.txt"), "w") as f:
        for i in range(40):
            f.write(f"line {i:02d}: the module layout, its tests and what each part owns.\n")
    store_dir = os.path.join(workspace, "sessions")
    os.makedirs(store_dir)
    options = kelvra_code.SessionOptions()
    options.session_store = kelvra_code.FileSessionStore(store_dir)
    options.session_id = "read-turns"
    agent.session(workspace, options).save()
    with open(os.path.join(store_dir, "read-turns.json")) as f:
        record = json.load(f)
    histories = {size: long_history(size) for size in READ_SIZES}
    for size in READ_SIZES:
        record["id"] = f"read-turns-{size}"
        record["messages"] = histories[size]
        with open(os.path.join(store_dir, f"read-turns-{size}.json"), "w") as f:
            json.dump(record, f)

    def resumed(size):
        options = kelvra_code.SessionOptions()
        options.session_store = kelvra_code.FileSessionStore(store_dir)
        return agent.resume_session(f"read-turns-{size}", options, permissive=True)

    given = agent.session(workspace, permissive=True)
    times = {(kind, size): [] for kind in READ_KINDS for size in READ_SIZES}
    for round_no in range(READ_ROUNDS + 1):
        for size in READ_SIZES:
            for kind in READ_KINDS:
                session = resumed(size) if kind == "own" else given
                history = histories[size] if kind == "given" else None
                turns = READ_TURNS[size]
                script(base, read_turn_replies(turns))
                started = time.perf_counter()
                for i in range(turns):
                    result = session.send(f"read turn {i}", history=history)
                    if "Reading the notes." not in result.text:
                        raise SystemExit(f"unexpected answer: {result.text!r}")
                if round_no > 0:  # the first round warms up
                    times[kind, size].append((time.perf_counter() - started) / turns)
    return {key: statistics.median(values) for key, values in times.items()}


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
            agent = kelvra_code.Agent.create(config)
            read = read_turns(base, agent, workspace)
    finally:
        server.terminate()
        server.wait(timeout=10)
    best_engine, best_python = min(engine), min(python)
    print(f"engine AgentSession::send: {best_engine / TURNS * 1e3:8.3f} ms per turn")
    print(f"python Session.send:       {best_python / TURNS * 1e3:8.3f} ms per turn")
    for (kind, size), seconds in read.items():
        print(f"python read turn, {size:>6} messages, {kind:>5} history: {seconds * 1e3:8.3f} ms")
    print(f"ratio: {best_python / best_engine:.3f}")


if __name__ == "__main__":
    main()
