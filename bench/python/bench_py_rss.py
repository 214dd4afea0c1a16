#!/usr/bin/env python3
"""Peak resident memory of a conversation, per byte of the conversation.

Two runs of a permissive session against the scripted provider server on 127.0.0.1, each in a
fresh interpreter of its own, for each provider wire format (Anthropic Messages and
OpenAI-compatible chat completions):

- "big": one send of five tool turns, each a `read` of its own file whose numbered lines make
  about 10 MB of output, then a final answer: the last request carries all five results.
- "many": one send whose history holds 10,000 short messages.

For each run it prints the peak resident set (VmHWM), the resident set just before the send (the
interpreter, the module, the agent, the session and the history or files prepared), the growth
between them, the bytes of the conversation (the text of its messages) and the growth per
conversation byte. Run from the repository root after `make build`. Last line:
`value: V bytes/byte`, the largest growth per conversation byte of the "big" runs.
"""

import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import Server  # noqa: E402

TURNS = 5
OUTPUT_BYTES = 10_000_000
LINE = "x" * 92  # with its number, tab and newline a read line is 100 bytes
HISTORY = 10_000


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def config(server, provider):
    if provider == "anthropic":
        return server.config
    return f"""
default_model = "openai/m"
providers {{
  name = "openai"
  api_key = "sk-bench"
  base_url = "{server.base}/v1"
  models {{ id = "m" }}
}}
"""


def tool_reply(provider, i, path):
    arguments = {"file_path": path, "limit": 10_000_000}
    if provider == "anthropic":
        content = [{"type": "tool_use", "id": f"toolu_{i}", "name": "read", "input": arguments}]
        return {
            "stream": True,
            "anthropic": {
                "id": f"msg_{i}",
                "model": "m",
                "stop_reason": "tool_use",
                "usage": {"input_tokens": 10, "output_tokens": 5},
                "content": content,
            },
        }
    call = {"id": f"call_{i}", "name": "read", "arguments": arguments}
    return {
        "stream": True,
        "openai": {
            "id": f"c{i}",
            "model": "m",
            "tool_calls": [call],
            "finish_reason": "tool_calls",
        },
    }


def text_reply(provider, text):
    if provider == "anthropic":
        return {
            "stream": True,
            "anthropic": {
                "id": "msg_end",
                "model": "m",
                "stop_reason": "end_turn",
                "usage": {"input_tokens": 10, "output_tokens": 5},
                "content": [{"type": "text", "text": text}],
            },
        }
    return {"stream": True, "openai": {"id": "c", "model": "m", "content": text}}


def history():
    messages = []
    for i in range(HISTORY // 2):
        question = f"Question {i}: what does function_{i} in module_{i}.py do?"
        answer = f"function_{i} reads its input, checks it and returns the parsed value."
        messages.append({"role": "user", "content": [{"type": "text", "text": question}]})
        messages.append({"role": "assistant", "content": [{"type": "text", "text": answer}]})
    return messages


def run(case, provider):
    """One measured send in this interpreter; prints its figures as one JSON line."""
    import kelvra_code

    with Server() as server, tempfile.TemporaryDirectory(prefix="kelvra-bench-rss-") as workspace:
        session = kelvra_code.Agent.create(config(server, provider)).session(
            workspace, permissive=True
        )
        prompt = "Read the five files."
        conversation = len(prompt)
        if case == "big":
            lines = OUTPUT_BYTES // 100
            text = (LINE + "\n") * lines
            replies = []
            for i in range(TURNS):
                path = os.path.join(workspace, f"file_{i}.txt")
                with open(path, "w") as f:
                    f.write(text)
                replies.append(tool_reply(provider, i, path))
                conversation += sum(len(f"{n + 1:>6}\t{LINE}\n") for n in range(lines))
            del text
            replies.append(text_reply(provider, "done"))
            server.script(replies)
            before = status_kib("VmRSS")
            session.send(prompt)
        else:
            messages = history()
            conversation += sum(len(m["content"][0]["text"]) for m in messages)
            server.script([text_reply(provider, "done")])
            before = status_kib("VmRSS")
            session.send(prompt, history=messages)
        peak = status_kib("VmHWM")
    print(json.dumps({"before": before * 1024, "peak": peak * 1024, "conversation": conversation}))


def main():
    if len(sys.argv) == 3:
        run(sys.argv[1], sys.argv[2])
        return
    worst = float("nan")
    for case in ("big", "many"):
        for provider in ("anthropic", "openai"):
            done = subprocess.run(
                [sys.executable, os.path.abspath(__file__), case, provider],
                capture_output=True,
                text=True,
            )
            if done.returncode != 0:
                # A benchmark reports what it could not measure and goes on.
                print(f"{case:4} {provider:9}  failed: {done.stderr.strip()[-400:]}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            growth = r["peak"] - r["before"]
            per_byte = growth / r["conversation"]
            print(
                f"{case:4} {provider:9}  peak {r['peak'] / 1e6:7.1f} MB  before "
                f"{r['before'] / 1e6:6.1f} MB  growth {growth / 1e6:7.1f} MB  conversation "
                f"{r['conversation'] / 1e6:6.2f} MB  growth per byte {per_byte:6.2f}"
            )
            if case == "big":
                worst = per_byte if math.isnan(worst) else max(worst, per_byte)
    print(f"value: {worst:.2f} bytes/byte")


if __name__ == "__main__":
    main()
