"""Sub-agents and teams: a goal handed to a lead, workers and a reviewer, each an agent loop of
its own on the same workspace.

    python3 team.py [config] [workspace]

Agent types are the built-in ones ("general", "explore", "plan", ...) or those of definition
files in agent_dirs. Delegation also happens from the model itself, through the task,
parallel_task and run_team tools every session offers.
"""

import sys

import kelvra_code


def main() -> int:
    config = sys.argv[1] if len(sys.argv) > 1 else "agent.hcl"
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
    result = session.run_team("Write a haiku about the sea into haiku.txt", max_steps=5)
    print(f"exit {result.exit_code}")
    print(result.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
