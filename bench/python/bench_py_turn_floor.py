#!/usr/bin/env python3
"""A turn of Session.send from a given history, beside the floor of that turn.

A turn is one send of one model call (the model answers at once) with a history of 10, 1,000 or
10,000 text messages given with the send, as a host that keeps its own conversation gives it each
time, against the scripted provider server on 127.0.0.1.

The floor is what no engine can do without in Python: the same request body (the one the engine
sent, recorded once and read back into Python objects) written from those objects by orjson,
posted by libcurl alone (through ctypes, one handle kept as the engine keeps its connection) to
the same server, and the streamed reply's events parsed by orjson. Turns and floors run in turn,
sizes alternating in every round; each figure is the median over the rounds of a round's time per
turn.

A host that serves several users through one agent gives each user's conversation to a session
of that agent in turn: a row sends six 10,000-message conversations in turn through six sessions
of one agent, beside the same through six agents of one session each (whose text kept between
sends is each its own), in alternating rounds.

Run from the repository root after `make build` (KELVRA_BUILD_DIR names another build tree).
Prints one row per size and the row of conversations in turn. Last line: `ratio: R`, the largest
turn-over-floor of the sizes.
"""

import ctypes
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_provider import (  # noqa: E402
    Server,
    batched_answer,
    seconds_per_send,
    text_history,
)

import kelvra_code  # noqa: E402
import orjson  # noqa: E402

SIZES = (10, 1000, 10000)
TURNS = {10: 40, 1000: 20, 10000: 6}  # turns of a round
ROUNDS = 9
IN_TURN = 6  # conversations given in turn
IN_TURN_SIZE = 10000
IN_TURN_PASSES = 3  # sends of each conversation in a round

# libcurl's option numbers (curl/curl.h): the kind of the argument is in the thousands.
CURLOPT_WRITEDATA = 10001
CURLOPT_URL = 10002
CURLOPT_POSTFIELDS = 10015
CURLOPT_HTTPHEADER = 10023
CURLOPT_POSTFIELDSIZE_LARGE = 30120
CURLOPT_WRITEFUNCTION = 20011
CURLOPT_POST = 47
CURLOPT_NOSIGNAL = 99

WRITE = ctypes.CFUNCTYPE(
    ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p
)


class Curl:
    """One libcurl easy handle that posts bodies to one URL and keeps what comes back."""

    def __init__(self, url, headers):
        self.lib = ctypes.CDLL("libcurl.so.4")
        self.lib.curl_easy_init.restype = ctypes.c_void_p
        self.lib.curl_slist_append.restype = ctypes.c_void_p
        self.lib.curl_slist_append.argtypes = (ctypes.c_void_p, ctypes.c_char_p)
        self.lib.curl_easy_perform.argtypes = (ctypes.c_void_p,)
        self.lib.curl_easy_cleanup.argtypes = (ctypes.c_void_p,)
        self.lib.curl_slist_free_all.argtypes = (ctypes.c_void_p,)
        self.handle = ctypes.c_void_p(self.lib.curl_easy_init())
        self.slist = ctypes.c_void_p(None)
        for header in headers:
            self.slist = ctypes.c_void_p(self.lib.curl_slist_append(self.slist, header.encode()))
        self.chunks = []

        def write(data, size, count, _):
            self.chunks.append(ctypes.string_at(data, size * count))
            return size * count

        self.write = WRITE(write)  # kept: libcurl calls it for as long as the handle lives
        self.url = ctypes.c_char_p(url.encode())
        self.setopt(CURLOPT_URL, self.url)
        self.setopt(CURLOPT_HTTPHEADER, self.slist)
        self.setopt(CURLOPT_WRITEFUNCTION, self.write)
        self.setopt(CURLOPT_NOSIGNAL, ctypes.c_long(1))
        self.setopt(CURLOPT_POST, ctypes.c_long(1))

    def setopt(self, option, value):
        code = self.lib.curl_easy_setopt(self.handle, ctypes.c_int(option), value)
        if code != 0:
            raise RuntimeError(f"curl_easy_setopt({option}) failed: {code}")

    def post(self, body):
        self.chunks = []
        self.body = body  # kept until the transfer ends
        self.setopt(CURLOPT_POSTFIELDSIZE_LARGE, ctypes.c_int64(len(body)))
        self.setopt(CURLOPT_POSTFIELDS, ctypes.c_char_p(body))
        code = self.lib.curl_easy_perform(self.handle)
        if code != 0:
            raise RuntimeError(f"curl_easy_perform failed: {code}")
        return b"".join(self.chunks)

    def close(self):
        self.lib.curl_easy_cleanup(self.handle)
        self.lib.curl_slist_free_all(self.slist)


def recorded_bodies(histories):
    """The request body the engine sends for a turn at each size, as Python objects."""
    bodies = {}
    with (
        Server() as server,
        tempfile.TemporaryDirectory(prefix="kelvra-bench-floor-") as workspace,
    ):
        session = kelvra_code.Agent.create(server.config).session(workspace, permissive=True)
        for size in SIZES:
            server.script([batched_answer(0)])
            session.send("turn 0", history=histories[size])
            with urllib.request.urlopen(server.base + "/__requests", timeout=60) as reply:
                bodies[size] = json.loads(reply.read())[-1]["json"]
            urllib.request.urlopen(
                urllib.request.Request(server.base + "/__reset", data=b"", method="POST"),
                timeout=60,
            ).read()
    return bodies


def engine_turns(server, session, messages, turns):
    server.script([batched_answer(i) for i in range(turns)])
    return seconds_per_send(session, messages, turns)


def floor_turns(server, curl, body, turns):
    server.script([batched_answer(i) for i in range(turns)])
    started = time.perf_counter()
    for _ in range(turns):
        reply = curl.post(orjson.dumps(body))
        events = [orjson.loads(line[6:]) for line in reply.split(b"\n") if line[:6] == b"data: "]
        if not any(e.get("type") == "message_stop" for e in events):
            raise SystemExit("the floor's reply did not end")
    return (time.perf_counter() - started) / turns


def distinct_history(size, conversation):
    """A text history of `size` messages whose every message differs from another
    conversation's at the same place, as two users' conversations do."""
    history = text_history(size)
    for message in history:
        block = message["content"][0]
        block["text"] = f"user {conversation}: " + block["text"]
    return history


def in_turn_seconds(server, sessions, histories):
    """Seconds per send of IN_TURN_PASSES passes that each send one turn of every session with
    its own history, the sessions taken in turn."""
    sends = IN_TURN_PASSES * len(sessions)
    server.script([batched_answer(i) for i in range(sends)])
    started = time.perf_counter()
    for i in range(IN_TURN_PASSES):
        for session, history in zip(sessions, histories):
            result = session.send(f"prompt {i}", history=history)
            if not result.text.startswith("Answer"):
                raise SystemExit(f"unexpected answer: {result.text!r}")
    return (time.perf_counter() - started) / sends


def in_turn_row(workspace):
    """The row of IN_TURN conversations in turn: one agent's sessions against separate agents."""
    histories = [distinct_history(IN_TURN_SIZE, c) for c in range(IN_TURN)]
    times = {"one": [], "separate": []}
    with Server(keep_bodies=False) as server:
        agent = kelvra_code.Agent.create(server.config)
        shared = [agent.session(workspace, permissive=True) for _ in histories]
        separate = [
            kelvra_code.Agent.create(server.config).session(workspace, permissive=True)
            for _ in histories
        ]
        for round_no in range(ROUNDS + 1):
            one = in_turn_seconds(server, shared, histories)
            apart = in_turn_seconds(server, separate, histories)
            if round_no > 0:  # the first round warms up
                times["one"].append(one)
                times["separate"].append(apart)
    one = statistics.median(times["one"])
    apart = statistics.median(times["separate"])
    print(
        f"{IN_TURN} conversations of {IN_TURN_SIZE} in turn  one agent {one * 1e3:7.3f} ms  "
        f"separate agents {apart * 1e3:7.3f} ms  one/separate {one / apart:5.2f}"
    )


def main():
    histories = {size: text_history(size) for size in SIZES}
    bodies = recorded_bodies(histories)
    times = {(side, size): [] for side in ("turn", "floor") for size in SIZES}
    with (
        Server(keep_bodies=False) as server,
        tempfile.TemporaryDirectory(prefix="kelvra-bench-floor-") as workspace,
    ):
        session = kelvra_code.Agent.create(server.config).session(workspace, permissive=True)
        curl = Curl(
            server.base + "/v1/messages",
            [
                "content-type: application/json",
                "x-api-key: sk-bench",
                "anthropic-version: 2023-06-01",
                "accept: text/event-stream",
                "Expect:",  # no wait for a 100-continue before a large body
            ],
        )
        try:
            for round_no in range(ROUNDS + 1):
                for size in SIZES:
                    turn = engine_turns(server, session, histories[size], TURNS[size])
                    floor = floor_turns(server, curl, bodies[size], TURNS[size])
                    if round_no > 0:  # the first round warms up
                        times["turn", size].append(turn)
                        times["floor", size].append(floor)
        finally:
            curl.close()
    worst = 0.0
    for size in SIZES:
        turn = statistics.median(times["turn", size])
        floor = statistics.median(times["floor", size])
        worst = max(worst, turn / floor)
        print(
            f"{size:6} given messages  turn {turn * 1e3:7.3f} ms  floor {floor * 1e3:7.3f} ms  "
            f"turn/floor {turn / floor:5.2f}  body {len(orjson.dumps(bodies[size])) / 1e3:8.1f} kB"
        )
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-floor-") as workspace:
        in_turn_row(workspace)
    print(f"ratio: {worst:.2f}")


if __name__ == "__main__":
    main()
