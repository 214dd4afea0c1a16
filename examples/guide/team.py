"""Sub-agents and teams: a goal handed to a lead, workers and a reviewer, each an agent loop of
its own on the same workspace.

    python3 team.py [config] [workspace]

Agent types are the built-in ones ("general", "explore", "plan", ...) or those of definition
files in agent_dirs. Delegation also happens from the model itself, through the task,
parallel_task and run_team tools every session offers.
"""

import sys

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py): the lead's task list, the worker's
# result, the reviewer's verdict.
OFFLINE: list[Step] = [
    ("text", '{"tasks": ["write the haiku"]}'),
    ("text", "Waves fold into foam / the tide keeps its own counsel / salt on the warm stone"),
    ("text", "APPROVED: a haiku about the sea"),
]


def main() -> int:
    config = agent_config("team", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
    result = session.run_team("Write a haiku about the sea into haiku.txt", max_steps=5)
    print(f"exit {result.exit_code}")
    print(result.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
