"""An asyncio chat loop that streams each answer and keeps the conversation itself.

    python3 chat.py [config] [workspace] < questions.txt

A streamed turn leaves the session's history alone, so the loop keeps the conversation and hands
it to every turn: the user's prompt and the answer's text. (Session.send, which does not
stream, keeps the history in the session instead.)

Ctrl-C stops the answer being written and the chat goes on with the next prompt; the end of the
input (Ctrl-D) ends the chat. The event loop's own SIGINT handler calls session.cancel: the
stream then ends with neither "end" nor "error", and no exception reaches the loop.
"""

import asyncio
import signal
import sys
from typing import Any

import kelvra_code
from model_choice import Step, agent_config  # beside this file

# What the offline model answers (see model_choice.py), one reply per prompt.
OFFLINE: list[Step] = [
    ("text", "Hello! I am the offline model, answering from a script."),
    ("text", "You asked me something; offline, I can only follow my script."),
]


def text_message(role: str, text: str) -> dict[str, Any]:
    return {"role": role, "content": [{"type": "text", "text": text}]}


async def turn(session: kelvra_code.Session, prompt: str, history: list[dict[str, Any]]) -> None:
    answer = None
    async for event in session.stream(prompt, history=history):
        if event.event_type == kelvra_code.EventType.TEXT_DELTA:
            print(event.text or "", end="", flush=True)
        elif event.event_type == kelvra_code.EventType.TOOL_START:
            print(f"[{event.tool_name}]", flush=True)
        elif event.event_type == kelvra_code.EventType.END:
            answer = event.text or ""
        elif event.event_type == kelvra_code.EventType.ERROR:
            print(f"error: {event.error}", flush=True)
    print()
    if answer is None:  # cancelled (Ctrl-C) or failed: the conversation goes on without it
        print("[stopped]", flush=True)
        return
    history += [text_message("user", prompt), text_message("assistant", answer)]


async def main() -> int:
    config = agent_config("chat", OFFLINE)
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
    # Ctrl-C cancels the run being streamed rather than interrupting the loop.
    asyncio.get_running_loop().add_signal_handler(signal.SIGINT, session.cancel)
    history: list[dict[str, Any]] = []
    for line in sys.stdin:
        if line.strip():
            print(f"> {line.strip()}", flush=True)
            await turn(session, line.strip(), history)
    print(f"{len(history)} messages kept")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
