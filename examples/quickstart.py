#!/usr/bin/env python3
"""KELVRA Code quickstart: an agent reads, edits and runs code in a workspace.

    python3 examples/quickstart.py [workspace]

The workspace defaults to a fresh temporary directory. With ANTHROPIC_API_KEY set (model from
ANTHROPIC_MODEL), or OPENAI_API_KEY set (model from OPENAI_MODEL, endpoint from OPENAI_BASE_URL),
the agent talks to that provider. Without a key it serves a scripted conversation in the
Anthropic Messages wire format from 127.0.0.1 itself (offline_model.py, beside this file), so it
runs with no key and no network.
"""

import sys
import tempfile

import kelvra_code
from offline_model import offline_config, provider_config, start_offline_model  # beside this file

PROMPT = (
    "Create a Python script hello.py that prints a greeting, read it back, edit it so that "
    "it greets the world, then run it with python3 and tell me what it printed."
)


def main(argv):
    workspace = argv[1] if len(argv) > 1 else tempfile.mkdtemp(prefix="kelvra-quickstart-")
    server = None
    chosen = provider_config()
    if chosen is None:
        server = start_offline_model()
        chosen = offline_config(server)
    config, first_line = chosen
    print(first_line, flush=True)
    print(f"Workspace: {workspace}", flush=True)

    agent = kelvra_code.Agent.create(config)
    # Permissive: the agent may write and run files in the workspace without asking.
    session = agent.session(workspace, permissive=True)
    print(f"Prompt: {PROMPT}", flush=True)
    print("Steps:", flush=True)
    text, total_tokens, tool_calls, failure = "", 0, 0, None
    try:
        # The run's events as they come: each tool call, what it gave back, the model's text.
        for event in session.stream(PROMPT):
            kind = event.event_type
            if kind == kelvra_code.EventType.TOOL_START:
                tool_calls += 1
                print(f"  -> {event.tool_name}", flush=True)
            elif kind == kelvra_code.EventType.TOOL_END:
                first = ((event.tool_output or "").strip().splitlines() or [""])[0]
                mark = "ok" if event.exit_code == 0 else "error"
                print(f"  <- {mark}: {first[:100]}", flush=True)
            elif kind == kelvra_code.EventType.TEXT_DELTA:
                text += event.text or ""
            elif kind == kelvra_code.EventType.END:
                text, total_tokens = event.text or text, event.total_tokens or 0
            elif kind == kelvra_code.EventType.ERROR:
                failure = event.error
    finally:
        if server is not None:
            server.shutdown()

    if failure is not None:
        print(f"Failed: {failure}")
        return 1
    print(f"Result: {text}")
    print(f"Tool calls: {tool_calls}")
    print(f"Usage: {total_tokens} tokens")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
