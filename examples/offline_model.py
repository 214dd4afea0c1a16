"""The quickstart's offline model: a scripted conversation served in the Anthropic Messages wire
format from 127.0.0.1, so that examples/quickstart.py runs with no provider key and no network.

    server = start_offline_model()
    config, first_line = offline_config(server)   # HCL pointing at it, and the line to print
    ...
    server.shutdown()
"""

import http.server
import json
import threading

SCRIPT = [
    ("write", {"file_path": "hello.py", "content": "print('Hello')\n"}),
    ("read", {"file_path": "hello.py"}),
    ("edit", {"file_path": "hello.py", "old_string": "Hello", "new_string": "Hello, world"}),
    ("bash", {"command": "python3 hello.py"}),
]


def scripted_reply(request):
    """The next step of the script, chosen by how many tool results the conversation holds."""
    results = [
        block
        for message in request.get("messages", [])
        for block in (message.get("content") if isinstance(message.get("content"), list) else [])
        if isinstance(block, dict) and block.get("type") == "tool_result"
    ]
    step = len(results)
    if step < len(SCRIPT):
        name, arguments = SCRIPT[step]
        return [
            {"type": "tool_use", "id": f"toolu_{step + 1:02d}", "name": name, "input": arguments}
        ], "tool_use"
    output = results[-1].get("content") if results else ""
    if isinstance(output, list):
        output = "".join(item.get("text", "") for item in output if isinstance(item, dict))
    text = (
        f"I wrote hello.py, read it back, changed its greeting and ran it. "
        f"It printed: {str(output).strip()}"
    )
    return [{"type": "text", "text": text}], "end_turn"


def sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n"


def anthropic_body(content, stop_reason, stream, input_tokens):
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
            start = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": block["text"]}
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


class OfflineModel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (the handler's own naming)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path != "/v1/messages":
            self.send_error(404)
            return
        request = json.loads(body or b"{}")
        content, stop_reason = scripted_reply(request)
        kind, text = anthropic_body(
            content, stop_reason, bool(request.get("stream")), input_tokens=len(body) // 4
        )
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):  # quiet
        pass


def start_offline_model():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OfflineModel)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def offline_config(server):
    host, port = server.server_address[:2]
    return (
        f'default_model = "anthropic/offline"\n'
        f'providers {{\n  name = "anthropic"\n  api_key = "offline"\n'
        f'  base_url = "http://{host}:{port}/v1"\n  models {{ id = "offline" }}\n}}\n',
        f"KELVRA Code quickstart: offline, no provider key set; serving a scripted "
        f"conversation from http://{host}:{port}",
    )
