"""A first session: an agent made from a configuration, a session on a workspace, one prompt.

    python3 first_session.py [config] [workspace]

The configuration is a file (default agent.hcl) or HCL text; the workspace defaults to ".".
"""

import sys

import kelvra_code


def main() -> int:
    config = sys.argv[1] if len(sys.argv) > 1 else "agent.hcl"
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
