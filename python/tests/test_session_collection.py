"""A session whose own hook handler, slash command or queued callable refers back to it is still
garbage once the host lets it go: Python's collector sees what the engine keeps, collects the
session, and the session's background processes end with it. One the host still reaches keeps
every callable."""

import gc
import time
import uuid

import pytest

from helpers import processes
from scripted import config_text, provider, text_reply, tool_reply  # noqa: F401  (the fixture)

import kelvra_code


def running(marker):
    return sorted(processes(marker.encode()))


def keep_self_as_hook(s):
    s.register_hook("h", "pre_tool_use", handler=lambda e, s=s: None)


def keep_self_as_command(s):
    s.register_command("me", "refers to its session", lambda args, ctx, s=s: "")


def keep_self_in_both(s):
    keep_self_as_hook(s)
    keep_self_as_command(s)


@pytest.mark.parametrize("keep", [keep_self_as_hook, keep_self_as_command, keep_self_in_both])
def test_a_session_that_its_callables_refer_to_is_collected_with_its_processes(
    provider, tmp_path, keep
):
    agent = kelvra_code.Agent.create(config_text(provider.url))
    marker = f"kelvra-collect-{uuid.uuid4().hex[:12]}"
    s = agent.session(str(tmp_path), permissive=True)
    keep(s)
    s.bash(f"nohup bash -c 'exec -a {marker} sleep 300' >/dev/null 2>&1 &")
    deadline = time.monotonic() + 10
    while not running(marker):
        assert time.monotonic() < deadline, "the background process never started"
        time.sleep(0.02)
    del s
    gc.collect()
    deadline = time.monotonic() + 10
    while running(marker):
        assert time.monotonic() < deadline, f"left running: {running(marker)}"
        time.sleep(0.05)


def test_a_collection_leaves_a_reachable_session_its_callables(provider, tmp_path):
    agent = kelvra_code.Agent.create(config_text(provider.url))
    s = agent.session(str(tmp_path), permissive=True)
    seen = []
    s.register_hook("h", "pre_tool_use", handler=lambda e, s=s: seen.append(e))
    s.register_command("me", "refers to its session", lambda args, ctx, s=s: "still " + args)
    holder = [s]
    holder.append(holder)  # reachable, and itself in a cycle
    del s
    gc.collect()
    session = holder[0]
    provider.script([tool_reply("bash", {"command": "echo hi"}), text_reply("done")])
    assert session.send("say hi").text == "done"
    assert len(seen) == 1
    assert session.send("/me here").text == "still here"
