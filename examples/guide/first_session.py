"""A first session: an agent made from a configuration, a session on a workspace, one prompt.

    python3 first_session.py [config] [workspace]

The configuration is a file or HCL text; given none (or "-"), the program takes agent.hcl when
there is one, else picks its model as model_choice.py tells (offline with no provider key). The
workspace defaults to ".".
"""

import sys

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py): it lists the files, then names them.
OFFLINE: list[Step] = [("tool", "ls", {}), ("text", "These are the files here:\n{result}")]


def main() -> int:
    config = agent_config("first_session", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    try:
        agent = kelvra_code.Agent.create(config)
    except RuntimeError as error:  # the message says what to fix in the configuration
        print(f"Cannot create the agent: {error}", file=sys.stderr)
        return 1
    # permissive=True: the agent may use every tool on the workspace without asking.
    session = agent.session(workspace, permissive=True)
    result = session.send("Which files are in this directory?")
    print(result.text)
    print(f"{result.tool_calls_count} tool calls, {result.total_tokens} tokens")
    return 0


if __name__ == "__main__":
    sys.exit(main())
