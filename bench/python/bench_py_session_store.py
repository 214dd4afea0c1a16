#!/usr/bin/env python3
"""Session save and load through a FileSessionStore, beside orjson writing and reading the same
conversation to and from a file in the same run.

A session on a scripted provider server on 127.0.0.1 builds a conversation of about 400
messages (50 prompts, each answered after three `read` calls of a 4 KB file, so text, tool
calls and tool results). Then, alternating, ROUNDS times each:
- ours: `Session.save()` (the pretty-printed session file, written beside its place, synced and
  renamed over it) and `Agent.resume_session` (the file read and parsed, the session opened
  again with its history), less the time of opening a new session on the same workspace;
- orjson: the same session file's record, as `json` reads it, dumped with orjson (indented as
  the store writes it) to a file beside the target, synced and renamed over it, and loaded back
  with orjson from the file.

Run from the repository root after `make build` (orjson from `make deps`). Last line:
`ratio: R`, our save plus load over orjson's (medians).
"""

import json
import os
import statistics
import sys
import tempfile
import time

import orjson

sys.path.insert(0, os.path.dirname(__file__))
from scripted_provider import Server, anthropic_reply  # noqa: E402

import kelvra_code  # noqa: E402

PROMPTS = 50
READS_PER_PROMPT = 3
ROUNDS = 25
SESSION_ID = "bench-session"


def script():
    replies = []
    for p in range(PROMPTS):
        for r in range(READS_PER_PROMPT):
            use = {
                "type": "tool_use",
                "id": f"toolu_{p}_{r}",
                "name": "read",
                "input": {"file_path": "notes.txt"},
            }
            text = {"type": "text", "text": f"Reading the notes again ({p}, {r})."}
            replies.append(anthropic_reply([text, use], "tool_use", 100, 10))
        answer = f"Answer {p}: the notes describe the module layout and its tests, in short."
        replies.append(anthropic_reply([{"type": "text", "text": answer}], "end_turn", 100, 10))
    return replies


def write_synced(path, data):
    """As the store writes a file: beside its place, synced, renamed over it, the rename synced."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main():
    with Server() as server, tempfile.TemporaryDirectory(prefix="kelvra-bench-store-") as tmp:
        workspace = os.path.join(tmp, "workspace")
        store_dir = os.path.join(tmp, "sessions")
        os.makedirs(workspace)
        with open(os.path.join(workspace, "notes.txt"), "w") as f:
            for i in range(64):
                f.write(f"line {i:02d}: the module layout, its tests and what each part owns.\n")
        server.script(script())
        agent = kelvra_code.Agent.create(server.config)
        options = kelvra_code.SessionOptions()
        options.session_store = kelvra_code.FileSessionStore(store_dir)
        options.session_id = SESSION_ID
        session = agent.session(workspace, options, permissive=True)
        for p in range(PROMPTS):
            session.send(f"Question {p}: what do the notes say?")
        session.save()
        saved = os.path.join(store_dir, SESSION_ID + ".json")
        with open(saved, "rb") as f:
            size = len(f.read())
        with open(saved) as f:
            record = json.load(f)
        messages = len(session.history())
        reference = os.path.join(tmp, "reference", SESSION_ID + ".json")
        os.makedirs(os.path.dirname(reference))

        def our_load():
            agent.resume_session(SESSION_ID, options)

        def open_new():
            agent.session(workspace, kelvra_code.SessionOptions())

        def orjson_save():
            write_synced(reference, orjson.dumps(record, option=orjson.OPT_INDENT_2))

        def orjson_load():
            with open(reference, "rb") as f:
                orjson.loads(f.read())

        ours_save, ours_load, opening, ref_save, ref_load = [], [], [], [], []
        for _ in range(ROUNDS):
            ours_save.append(timed(session.save))
            ref_save.append(timed(orjson_save))
            opening.append(timed(open_new))
            ours_load.append(timed(our_load))
            ref_load.append(timed(orjson_load))

    def ms(values):
        return statistics.median(values) * 1000

    load = max(ms(ours_load) - ms(opening), 0.0)
    print(f"conversation: {messages} messages, session file {size / 1024:.0f} KiB")
    print(f"ours   save {ms(ours_save):8.3f} ms   load {load:8.3f} ms", end="")
    print(f" (resume {ms(ours_load):.3f} ms less opening a session {ms(opening):.3f} ms)")
    print(f"orjson save {ms(ref_save):8.3f} ms   load {ms(ref_load):8.3f} ms")
    print(f"medians of {ROUNDS} rounds, alternating")
    print(f"ratio: {(ms(ours_save) + load) / (ms(ref_save) + ms(ref_load)):.3f}")


if __name__ == "__main__":
    main()
