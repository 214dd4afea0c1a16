"""A guard hook: a Python function sees every tool call before it runs and may block it.

    python3 guard_hook.py [config] [workspace]

A handler gets {"event_type": ..., "payload": {...}} and answers None (go on) or
{"action": "block", "reason": ...}. It runs on an engine thread, not the caller's.
"""

import sys
from typing import Any

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py): the rm the hook blocks, then ls.
OFFLINE: list[Step] = [
    ("tool", "bash", {"command": "rm old.txt"}),
    ("tool", "bash", {"command": "ls"}),
    ("text", "The hook stopped rm; the directory holds:\n{result}"),
]


def guard(event: dict[str, Any]) -> dict[str, Any] | None:
    payload = event["payload"]  # pre_tool_use: session_id, tool, args, working_directory, ...
    command = payload["args"].get("command", "")
    if "rm " in command:
        # The model is told "Tool 'bash' blocked by hook: no rm here"; the stream shows the
        # call's tool_start and then its tool_end, failed (exit code 1), with that text.
        print(f"blocked: {command}", flush=True)
        return {"action": "block", "reason": "no rm here"}
    return None


def main() -> int:
    config = agent_config("guard_hook", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
    # The matcher narrows the hook to calls of one tool.
    session.register_hook("guard", "pre_tool_use", matcher={"tool": "bash"}, handler=guard)
    for event in session.stream("Remove the file old.txt with rm, then list the directory."):
        if event.event_type == kelvra_code.EventType.TOOL_END:
            output = (event.tool_output or "").strip()[:80]
            print(f"{event.tool_name} (exit {event.exit_code}): {output}")
        elif event.event_type == kelvra_code.EventType.END:
            print(event.text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
