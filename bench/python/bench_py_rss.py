#!/usr/bin/env python3
"""Peak resident memory of a conversation, per byte the conversation holds.

Runs of a permissive session against the scripted provider server on 127.0.0.1, each in a fresh
interpreter of its own, for each provider wire format (Anthropic Messages and OpenAI-compatible
chat completions):

- "under": one send of five tool turns, each a `read` of its own file whose numbered lines make
  about 90 KB of output, under the tool-output cap, then a final answer;
- "over": the same with files of 10 MB each, whose output the cap cuts;
- "many": one send whose history holds 10,000 short messages.

What the conversation holds is what the engine sent: the bytes of the messages of its largest
request (the last, which carries all of them), as compact JSON, read back from the server after
the send. The peak is set back to the resident set just before the send ("5" written to
/proc/self/clear_refs), so that preparing the files or the history does not count. For each run it
prints the peak resident set (VmHWM) of the send, the resident set just before it (the
interpreter, the module, the agent, the session and the history or files prepared), the growth
between them, the conversation's bytes and the growth per conversation byte.
`--turns` and `--history` make the conversation longer. Run from the repository root after
`make build`. Last line: `ratio: R`, the largest growth per conversation byte of all runs.
"""

import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import Server  # noqa: E402

import argparse
import urllib.request

# The bytes of each file read: under the tool-output cap (102,400 characters) and far over it.
OUTPUT_BYTES = {"under": 90_000, "over": 10_000_000}
LINE = "x" * 92  # with its number, tab and newline a read line is 100 bytes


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


def history(size):
    messages = []
    for i in range(size // 2):
        question = f"Question {i}: what does function_{i} in module_{i}.py do?"
        answer = f"function_{i} reads its input, checks it and returns the parsed value."
        messages.append({"role": "user", "content": [{"type": "text", "text": question}]})
        messages.append({"role": "assistant", "content": [{"type": "text", "text": answer}]})
    return messages


def reset_peak():
    """Sets the peak resident set (VmHWM) back to the resident set now, so that the peak read
    after the send is the send's and not that of preparing its files; False where the kernel does
    not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def conversation_bytes(server):
    """The bytes of the messages of the largest request the server was sent, as compact JSON."""
    with urllib.request.urlopen(server.base + "/__requests", timeout=60) as reply:
        requests = json.loads(reply.read())
    return max(
        len(json.dumps(r["json"]["messages"], separators=(",", ":"), ensure_ascii=False).encode())
        for r in requests
        if isinstance(r.get("json"), dict) and "messages" in r["json"]
    )


def run(case, provider, turns, history_size):
    """One measured send in this interpreter; prints its figures as one JSON line."""
    import kelvra_code

    with Server() as server, tempfile.TemporaryDirectory(prefix="kelvra-bench-rss-") as workspace:
        session = kelvra_code.Agent.create(config(server, provider)).session(
            workspace, permissive=True
        )
        prompt = "Read the files."
        if case in OUTPUT_BYTES:
            text = (LINE + "\n") * (OUTPUT_BYTES[case] // 100)
            replies = []
            for i in range(turns):
                path = os.path.join(workspace, f"file_{i}.txt")
                with open(path, "w") as f:
                    f.write(text)
                replies.append(tool_reply(provider, i, path))
            del text
            replies.append(text_reply(provider, "done"))
            server.script(replies)
            reset = reset_peak()
            before = status_kib("VmRSS")
            session.send(prompt)
        else:
            messages = history(history_size)
            server.script([text_reply(provider, "done")])
            reset = reset_peak()
            before = status_kib("VmRSS")
            session.send(prompt, history=messages)
        peak = status_kib("VmHWM")
        conversation = conversation_bytes(server)
    figures = {"before": before * 1024, "peak": peak * 1024, "conversation": conversation}
    print(json.dumps(figures | {"reset": reset}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=5, help="tool turns of a send")
    parser.add_argument("--history", type=int, default=10_000, help="messages of the long history")
    parser.add_argument("--run", nargs=2, metavar=("CASE", "PROVIDER"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        run(*args.run, args.turns, args.history)
        return
    worst = float("nan")
    for case in ("under", "over", "many"):
        for provider in ("anthropic", "openai"):
            done = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--run", case, provider]
                + ["--turns", str(args.turns), "--history", str(args.history)],
                capture_output=True,
                text=True,
            )
            if done.returncode != 0:
                # A benchmark reports what it could not measure and goes on.
                print(f"{case:5} {provider:9}  failed: {done.stderr.strip()[-400:]}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            growth = r["peak"] - r["before"]
            per_byte = growth / r["conversation"]
            print(
                f"{case:5} {provider:9}  peak {r['peak'] / 1e6:7.1f} MB  before "
                f"{r['before'] / 1e6:6.1f} MB  growth {growth / 1e6:7.1f} MB  conversation "
                f"{r['conversation'] / 1e6:6.2f} MB  growth per byte {per_byte:6.2f}"
                + ("" if r["reset"] else "  (peak not reset: includes the preparation)")
            )
            worst = per_byte if math.isnan(worst) else max(worst, per_byte)
    print(f"ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
