"""What a session may do: no rules, permissive, and an agent type with allow and deny rules.

    python3 permissions.py [config] [workspace]

Each session is asked to write notes.txt and then to run `ls`; the program prints how each tool
call ended.
"""

import pathlib
import sys
import tempfile

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py): each of the three sessions is asked to
# write notes.txt and then to run ls.
OFFLINE: list[Step] = [
    ("tool", "write", {"file_path": "notes.txt", "content": "hello"}),
    ("tool", "bash", {"command": "ls"}),
    ("text", "Done."),
] * 3

PROMPT = "Write 'hello' to notes.txt, then run ls."

# An agent definition: markdown with a YAML front matter, the body being its prompt. Rules name
# tools; deny wins over allow, and a call no rule allows is asked about, which a Python host
# cannot answer: it is refused.
CAREFUL = """---
name: careful
description: Writes files but runs no commands
permissions:
  allow: [read, write, ls]
  deny: [bash]
---
You are a careful agent.
"""


def run(session: kelvra_code.Session, label: str) -> None:
    print(f"{label}:")
    for event in session.stream(PROMPT):
        if event.event_type == kelvra_code.EventType.TOOL_END:
            first_line = (event.tool_output or "").splitlines()[:1]
            print(f"  {event.tool_name}: exit {event.exit_code}: {''.join(first_line)[:90]}")


def main() -> int:
    config = agent_config("permissions", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    agent = kelvra_code.Agent.create(config)

    # Without permissive and without rules every tool call asks for a confirmation, and with no
    # one to confirm it is refused: the model is told "requires confirmation".
    run(agent.session(workspace), "no rules")
    # Permissive: every tool runs.
    run(agent.session(workspace, permissive=True), "permissive")
    # An agent type from a definition directory, with its own allow and deny rules.
    with tempfile.TemporaryDirectory() as agents:
        pathlib.Path(agents, "careful.md").write_text(CAREFUL)
        run(agent.session_for_agent(workspace, "careful", agent_dirs=[agents]), "careful")
    return 0


if __name__ == "__main__":
    sys.exit(main())
