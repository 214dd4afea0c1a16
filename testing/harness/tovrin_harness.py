#!/usr/bin/env python3
"""A supervising harness for the tests: speaks the Tovrin Protocol over stdio, HTTP or WebSocket.

    tovrin_harness.py MODE SCRIPT LOG [PORT_FILE [CERT KEY]]

MODE is stdio, http, ws or wss. SCRIPT is a JSON file saying how to answer:

    {"handshake": REPLY, "pre_action": [REPLY, ...], "pre_prompt": [REPLY, ...],
     "noise": true}

A REPLY is {"result": ...} or {"error": {"code": 1, "message": "..."}} (sent with the request's
id), or one of the words "silent" (no answer), "garbage" (a line that is not JSON), "exit" (the
harness stops at once). The lists are used in order; their last entry repeats. Events of other
kinds are notifications and get nothing. With "noise", log lines and replies to unknown ids come
before each answer.

Every message received is appended to LOG as one JSON line {"message": ..., "meta": ...}, where
meta holds the HTTP headers or the WebSocket request path. The servers listen on 127.0.0.1 and
write their port to PORT_FILE. Standard library only, apart from `websockets` for ws and wss.
"""

import json
import os
import sys
import threading

DEFAULT_HANDSHAKE = {
    "result": {
        "protocol_version": "2.0",
        "harness_info": {"name": "test-harness", "version": "1.0", "capabilities": []},
    }
}


class Brain:
    def __init__(self, script_path, log_path):
        with open(script_path) as f:
            self.script = json.load(f)
        self.log_path = log_path
        self.lock = threading.Lock()
        self.counts = {}

    def record(self, message, meta=None):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps({"message": message, "meta": meta}) + "\n")
                f.flush()

    def plan(self, key):
        with self.lock:
            if key == "handshake":
                return self.script.get("handshake", DEFAULT_HANDSHAKE)
            replies = self.script.get(key) or [{"result": {"decision": "allow"}}]
            i = self.counts.get(key, 0)
            self.counts[key] = i + 1
            return replies[min(i, len(replies) - 1)]

    def answer(self, text, meta=None):
        """The texts to send back for one received message (possibly none), or None to exit."""
        try:
            message = json.loads(text)
        except ValueError:
            return []
        self.record(message, meta)
        if "id" not in message:
            return []
        if message.get("method") == "tovrin/handshake":
            reply = self.plan("handshake")
        else:
            reply = self.plan(message.get("params", {}).get("event_type", ""))
        out = []
        if self.script.get("noise"):
            out.append("harness: thinking about " + message["id"])
            out.append(json.dumps({"jsonrpc": "2.0", "id": "not-" + message["id"], "result": {}}))
        if reply == "silent":
            return out
        if reply == "exit":
            return None
        if reply == "garbage":
            return out + ["{this is not json"]
        envelope = {"jsonrpc": "2.0", "id": message["id"]}
        envelope.update(reply)
        return out + [json.dumps(envelope)]


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, path)


def run_stdio(brain):
    sys.stderr.write("harness: started\n")
    sys.stderr.flush()
    for line in sys.stdin.buffer:
        texts = brain.answer(line.decode("utf-8", "replace"))
        if texts is None:
            os._exit(0)
        for t in texts:
            sys.stdout.write(t + "\n")
        sys.stdout.flush()


def run_http(brain, port_file):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            texts = brain.answer(body.decode("utf-8", "replace"), {"headers": dict(self.headers)})
            if texts is None:
                os._exit(0)
            replies = [t for t in texts if t.startswith("{") and '"not-' not in t]
            status, data = (200, replies[-1]) if replies else (500, "no answer")
            payload = data.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    write_port(port_file, server.server_address[1])
    server.serve_forever()


def run_ws(brain, port_file, cert=None, key=None):
    import asyncio
    import ssl

    import websockets

    async def handle(conn):
        path = conn.request.path if hasattr(conn, "request") else conn.path
        async for text in conn:
            if not isinstance(text, str):
                continue
            texts = brain.answer(text, {"path": path})
            if texts is None:
                os._exit(0)
            for t in texts:
                await conn.send(t)
                await conn.send(b"binary noise")

    async def main():
        context = None
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
        async with websockets.serve(handle, "127.0.0.1", 0, ssl=context, max_size=None) as server:
            port = next(iter(server.sockets)).getsockname()[1]
            write_port(port_file, port)
            await asyncio.Future()

    asyncio.run(main())


def main(argv):
    mode, script, log = argv[1], argv[2], argv[3]
    brain = Brain(script, log)
    if mode == "stdio":
        run_stdio(brain)
    elif mode == "http":
        run_http(brain, argv[4])
    elif mode == "ws":
        run_ws(brain, argv[4])
    elif mode == "wss":
        run_ws(brain, argv[4], argv[5], argv[6])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
