"""MCP servers: the tools of a server offered to the model as mcp__<server>__<tool>.

    python3 mcp_tools.py [config] [workspace]

Servers every session gets go in the configuration (an mcp_servers block, see
docs/configuration.md); a live session can also add and remove its own, as here.
"""

import os
import sys

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py): a call of the server's tool.
OFFLINE: list[Step] = [
    ("tool", "mcp__notes__add_note", {"text": "buy milk"}),
    ("text", "Noted ({result})."),
]

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes_server.py")


def main() -> int:
    config = agent_config("mcp_tools", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
    count = session.add_mcp_server("notes", command=sys.executable, args=[SERVER], timeout_ms=30000)
    print(
        f"notes offers {count} tool(s):",
        [name for name in session.tool_names() if name.startswith("mcp__notes__")],
    )
    result = session.send("Add the note 'buy milk'.")
    print(result.text)
    print("status:", session.mcp_status()["notes"])
    session.remove_mcp_server("notes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
