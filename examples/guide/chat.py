"""An asyncio chat loop that streams each answer and keeps the conversation itself.

    python3 chat.py [config] [workspace] < questions.txt

A streamed turn leaves the session's history alone, so the loop keeps the conversation and hands
it to every turn: the user's prompt and the answer's text. (Session.send, which does not
stream, keeps the history in the session instead.)
"""

import asyncio
import sys
from typing import Any

import kelvra_code


def text_message(role: str, text: str) -> dict[str, Any]:
    return {"role": role, "content": [{"type": "text", "text": text}]}


async def turn(session: kelvra_code.Session, prompt: str, history: list[dict[str, Any]]) -> None:
    answer = ""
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
    history += [text_message("user", prompt), text_message("assistant", answer)]


async def main() -> int:
    config = sys.argv[1] if len(sys.argv) > 1 else "agent.hcl"
    workspace = sys.argv[2] if len(sys.argv) > 2 else "."
    session = kelvra_code.Agent.create(config).session(workspace, permissive=True)
    history: list[dict[str, Any]] = []
    for line in sys.stdin:
        if line.strip():
            print(f"> {line.strip()}")
            await turn(session, line.strip(), history)
    print(f"{len(history)} messages kept")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
