"""The examples' model when no provider key is set: a scripted conversation served in the
Anthropic Messages wire format from 127.0.0.1, so that examples/quickstart.py and the guide's
programs run with no key and no network.

    chosen = provider_config("quickstart")   # (HCL, first line) of a provider key set, or None
    if chosen is None:
        server = start_offline_model(SCRIPT)  # the replies, in the order they are asked for
        chosen = offline_config(server, "quickstart")
    ...
    server.shutdown()

A script is a list of steps, each reply of the model the next one: ("tool", name, arguments) asks
for a tool call, ("text", text) answers, "{result}" in the text standing for what the last tool
call gave back. Once the script is used up, every reply says so.
"""

import http.server
import json
import os
import threading
from typing import Any

Step = tuple[str, str, dict[str, Any]] | tuple[str, str]

# The quickstart's conversation: write, read, edit and run a script, then tell what it printed.
QUICKSTART: list[Step] = [
    ("tool", "write", {"file_path": "hello.py", "content": "print('Hello')\n"}),
    ("tool", "read", {"file_path": "hello.py"}),
    (
        "tool",
        "edit",
        {"file_path": "hello.py", "old_string": "Hello", "new_string": "Hello, world"},
    ),
    ("tool", "bash", {"command": "python3 hello.py"}),
    (
        "text",
        "I wrote hello.py, read it back, changed its greeting and ran it. It printed: {result}",
    ),
]

USED_UP = "(The offline model's scripted conversation has ended.)"


def last_tool_result(request: dict[str, Any]) -> str:
    """The text of the last tool result in the conversation of `request`."""
    output: Any = ""
    for message in request.get("messages", []):
        content = message.get("content") if isinstance(message, dict) else None
        for block in content if isinstance(content, list) else []:
            if isinstance(block, dict) and block.get("type") == "tool_result":
                output = block.get("content", "")
    if isinstance(output, list):
        output = "".join(item.get("text", "") for item in output if isinstance(item, dict))
    return str(output).strip()


class Script:
    """The steps of a scripted conversation, handed out one per request."""

    def __init__(self, steps: list[Step]) -> None:
        self.steps = list(steps)
        self.next = 0
        self.lock = threading.Lock()

    def reply(self, request: dict[str, Any]) -> tuple[list[dict[str, Any]], str]:
        """(content blocks, stop reason) of the next step."""
        with self.lock:
            at = self.next
            self.next += 1
        if at >= len(self.steps):
            return [{"type": "text", "text": USED_UP}], "end_turn"
        step = self.steps[at]
        if step[0] == "tool" and len(step) == 3:
            return [
                {"type": "tool_use", "id": f"toolu_{at + 1:02d}", "name": step[1], "input": step[2]}
            ], "tool_use"
        text = step[1].replace("{result}", last_tool_result(request))
        return [{"type": "text", "text": text}], "end_turn"


def sse(event: str, data: dict[str, Any]) -> str:
    return f"event: {event}\ndata: {json.dumps(data)}\n\n"


def anthropic_body(
    content: list[dict[str, Any]], stop_reason: str, stream: bool, input_tokens: int
) -> tuple[str, str]:
    usage = {"input_tokens": input_tokens, "output_tokens": 12}
    if not stream:
        return "application/json", json.dumps(
            {
                "id": "msg_offline",
                "type": "message",
                "role": "assistant",
                "model": "offline",
                "content": content,
                "stop_reason": stop_reason,
                "usage": usage,
            }
        )
    events = [
        sse(
            "message_start",
            {
                "type": "message_start",
                "message": {
                    "id": "msg_offline",
                    "type": "message",
                    "role": "assistant",
                    "model": "offline",
                    "content": [],
                    "stop_reason": None,
                    "usage": {"input_tokens": input_tokens, "output_tokens": 0},
                },
            },
        )
    ]
    for index, block in enumerate(content):
        if block["type"] == "text":
            start: dict[str, Any] = {"type": "text", "text": ""}
            delta: dict[str, Any] = {"type": "text_delta", "text": block["text"]}
        else:
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
        events.append(
            sse(
                "content_block_start",
                {"type": "content_block_start", "index": index, "content_block": start},
            )
        )
        events.append(
            sse(
                "content_block_delta",
                {"type": "content_block_delta", "index": index, "delta": delta},
            )
        )
        events.append(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
    events.append(
        sse(
            "message_delta",
            {
                "type": "message_delta",
                "delta": {"stop_reason": stop_reason},
                "usage": {"output_tokens": usage["output_tokens"]},
            },
        )
    )
    events.append(sse("message_stop", {"type": "message_stop"}))
    return "text/event-stream", "".join(events)


class OfflineServer(http.server.ThreadingHTTPServer):
    """The HTTP server, holding the script its handlers answer from."""

    script: Script


class OfflineModel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: OfflineServer

    def do_POST(self) -> None:  # noqa: N802 (the handler's own naming)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path != "/v1/messages":
            self.send_error(404)
            return
        request = json.loads(body or b"{}")
        content, stop_reason = self.server.script.reply(request)
        kind, text = anthropic_body(
            content, stop_reason, bool(request.get("stream")), input_tokens=len(body) // 4
        )
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        pass


def start_offline_model(steps: list[Step] = QUICKSTART) -> OfflineServer:
    """Serves `steps` from 127.0.0.1 on a port of its own, on a daemon thread."""
    server = OfflineServer(("127.0.0.1", 0), OfflineModel)
    server.script = Script(steps)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def offline_config(server: OfflineServer, program: str = "quickstart") -> tuple[str, str]:
    """(HCL configuration pointing at `server`, the line that says so)."""
    host, port = server.server_address[:2]
    host = host.decode() if isinstance(host, bytes) else host
    return (
        f'default_model = "anthropic/offline"\n'
        f'providers {{\n  name = "anthropic"\n  api_key = "offline"\n'
        f'  base_url = "http://{host}:{port}/v1"\n  models {{ id = "offline" }}\n}}\n',
        f"KELVRA Code {program}: offline, no provider key set; serving a scripted "
        f"conversation from http://{host}:{port}",
    )


def provider_config(program: str = "quickstart") -> tuple[str, str] | None:
    """(HCL configuration, first line) for the provider whose key is set, or None when none is:
    ANTHROPIC_API_KEY (model from ANTHROPIC_MODEL), else OPENAI_API_KEY (model from
    OPENAI_MODEL, endpoint from OPENAI_BASE_URL)."""
    if os.environ.get("ANTHROPIC_API_KEY"):
        model = os.environ.get("ANTHROPIC_MODEL", "claude-sonnet-4-20250514")
        return (
            f'default_model = "anthropic/{model}"\n'
            f'providers {{\n  name = "anthropic"\n  api_key = env("ANTHROPIC_API_KEY")\n'
            f'  models {{ id = "{model}" }}\n}}\n',
            f"KELVRA Code {program}: using Anthropic model {model}",
        )
    if os.environ.get("OPENAI_API_KEY"):
        model = os.environ.get("OPENAI_MODEL", "gpt-4o")
        base = os.environ.get("OPENAI_BASE_URL")
        base_line = f"  base_url = {json.dumps(base)}\n" if base else ""
        return (
            f'default_model = "openai/{model}"\n'
            f'providers {{\n  name = "openai"\n  api_key = env("OPENAI_API_KEY")\n'
            f'{base_line}  models {{ id = "{model}" }}\n}}\n',
            f"KELVRA Code {program}: using OpenAI-compatible model {model}"
            + (f" at {base}" if base else ""),
        )
    return None
