#!/usr/bin/env python3
"""Events per second delivered by Session.stream into a Python `for` loop and an `async for`.

A scripted provider server on 127.0.0.1 streams one reply of 100,000 one-character text deltas,
written in 64 KiB batches of whole events as a provider's connection would carry them (one
system call per event would make the server the thing measured); the loop counts the events from
the first delta to the end. Three runs of each loop, the fastest kept. Run from the repository
root after `make build`. The line before the last: `async: N events/s` (`async for` on an asyncio
loop); last line: `value: N events/s` (`for`).
"""

import asyncio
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

DELTAS = 100_000
ROUNDS = 3


def script(base, replies):
    req = urllib.request.Request(
        base + "/__script",
        data=json.dumps(replies).encode(),
        method="POST",
        headers={"Content-Type": "application/json"},
    )
    urllib.request.urlopen(req, timeout=60).read()


def count_sync(stream):
    deltas = 0
    started = None
    for event in stream:
        if started is None and event.event_type == "text_delta":
            started = time.perf_counter()
        deltas += 1
    return deltas / (time.perf_counter() - started)


async def count_async(stream):
    deltas = 0
    started = None
    async for event in stream:
        if started is None and event.event_type == "text_delta":
            started = time.perf_counter()
        deltas += 1
    return deltas / (time.perf_counter() - started)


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
    reply = {
        "stream": True,
        "batch_bytes": 65536,
        "anthropic": {
            "id": "msg",
            "model": "m",
            "stop_reason": "end_turn",
            "chunk": 1,
            "ping": False,
            "usage": {"input_tokens": 1, "output_tokens": 1},
            "content": [{"type": "text", "text": "x" * DELTAS}],
        },
    }
    rates = []
    async_rates = []
    try:
        with tempfile.TemporaryDirectory(prefix="kelvra-bench-events-") as workspace:
            session = kelvra_code.Agent.create(config).session(workspace)
            for _ in range(ROUNDS):
                script(base, [reply])
                rates.append(count_sync(session.stream("go")))
                script(base, [reply])
                async_rates.append(asyncio.run(count_async(session.stream("go"))))
    finally:
        server.terminate()
        server.wait(timeout=10)
    for rate in rates:
        print(f"run: {rate:12.0f} events/s")
    for rate in async_rates:
        print(f"async run: {rate:12.0f} events/s")
    print(f"async: {max(async_rates):.0f} events/s")
    print(f"value: {max(rates):.0f} events/s")


if __name__ == "__main__":
    main()
