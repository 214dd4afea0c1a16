"""Saving a session and resuming it later, from a store of session files.

    python3 save_resume.py [config] [workspace] [store-directory]

A session with a session store is saved by save(), and saves itself after each send() only when
SessionOptions.auto_save is set (it is off by default); a stream saves nothing, as it writes no
history. resume_session opens a saved session again with its history, by its id; one that was
never saved is not found. (A `sessions_dir` in the configuration gives every session such a
store.)
"""

import sys
import tempfile

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py), one reply per prompt.
OFFLINE: list[Step] = [("text", "Noted: 42."), ("text", "42.")]


def main() -> int:
    config = agent_config("save_resume", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    store_dir = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="sessions-")
    agent = kelvra_code.Agent.create(config)

    options = kelvra_code.SessionOptions()
    options.session_store = kelvra_code.FileSessionStore(store_dir)
    first = agent.session(workspace, options)
    print(first.send("Remember the number 42.").text)
    first.save()
    session_id = first.session_id

    resumed = agent.resume_session(session_id, options)
    print(f"resumed {resumed.session_id == session_id} with {len(resumed.history())} messages")
    print(resumed.send("Which number did I give you?").text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
