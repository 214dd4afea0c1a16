"""How the guide's programs choose their model, as the quickstart does when given none.

The configuration is the program's first argument (a file or the HCL text) when one is given
other than "-"; otherwise agent.hcl, when that file is in the current directory; otherwise the
model of a provider key set in the environment (ANTHROPIC_API_KEY or OPENAI_API_KEY, as the
quickstart takes them); otherwise, with no key, the offline model of examples/offline_model.py,
which serves the program's own scripted conversation from 127.0.0.1, so that every program runs
with no key and no network. Which of the last two it chose goes to standard error.
"""

import os
import sys

# offline_model.py is the quickstart's, one directory up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from offline_model import Step, offline_config, provider_config, start_offline_model  # noqa: E402

__all__ = ["Step", "agent_config"]


def agent_config(program: str, script: list[Step]) -> str:
    """The configuration `program` runs with; `script` is what the offline model answers."""
    given = sys.argv[1] if len(sys.argv) > 1 else "-"
    if given != "-":
        return given
    if os.path.isfile("agent.hcl"):
        return "agent.hcl"
    chosen = provider_config(program)
    if chosen is None:
        chosen = offline_config(start_offline_model(script), program)
    config, line = chosen
    print(line, file=sys.stderr, flush=True)
    return config
