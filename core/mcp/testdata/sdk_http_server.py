"""The fixture's SDK server served over HTTP on 127.0.0.1 for the tests of the HTTP transports.
It prints its port on a line of its own, then serves until it is killed.

--transport streamable  the SDK's own streamable-HTTP app at "/mcp" serving sdk_server.py's server
                        (session ids, replies as event streams; with --json as JSON bodies)
                        (with --stateless, as a server without sessions: no session ids)
--transport sse         the SDK's own SSE app (MCPServer.sse_app) serving sdk_server.py's server:
                        "GET /sse" announces the POST endpoint in an "endpoint" event, each POST
                        is answered 202 and its reply comes on that event stream
--transport post-body   sdk_server.py's server behind a front end that answers each POST to
                        "/message" in its own body, sends the server's notifications on
                        "GET /sse" (announcing no endpoint) and answers "GET /health"

Every app also answers "GET /stats" with what it has seen: {"streams": event streams open now,
"deletes": DELETEs received, "unsessioned": requests to "/mcp" but "initialize" that came without
a session id}. "--port N" serves on that port (so that a test can start a server again where one
was), "--record FILE" and "--tools-file FILE" are passed to the server (see sdk_server.py),
"--refuse-initialize" answers every "initialize" with 503 (a server that came back broken),
"--hang-initialize" never answers one (a server that came back stuck) and "--refuse-calls"
answers every "tools/call" with 404 (a server that forgets every session at once).
"""

import argparse
import asyncio
import errno
import json
import socket
import time
import warnings

import anyio
import mcp_types as types
import uvicorn
from mcp.server.mcpserver import MCPServer
from mcp.shared._context_streams import create_context_streams
from mcp.shared.message import SessionMessage
from sse_starlette import EventSourceResponse
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, Response
from starlette.routing import Route

from sdk_server import build_server


def sse_server(**fixture):
    """The SDK's own SSE app (MCPServer.sse_app) serving the fixture's server (built with
    `fixture`): the app runs its high-level server's low-level one for each stream, so that one
    is the fixture's."""
    server = MCPServer("fixture-server")
    server._lowlevel_server = build_server(**fixture)
    return server.sse_app(host="127.0.0.1")


async def read_body(receive):
    """The whole request body, and a `receive` that hands it on again."""
    body = b""
    more = True
    while more:
        message = await receive()
        body += message.get("body", b"")
        more = message.get("more_body", False)
    sent = False

    async def replay():
        nonlocal sent
        if not sent:
            sent = True
            return {"type": "http.request", "body": body, "more_body": False}
        return await receive()

    return body, replay


def with_stats(app, refuse_initialize=False, refuse_calls=False, hang_initialize=False):
    """`app`, counting the event streams open, the DELETEs received and the POSTs of requests
    other than "initialize" that came without a session id ("unsessioned"), shown at
    "GET /stats"; with `refuse_initialize`, answering every "initialize" with 503, with
    `hang_initialize` never answering one, with `refuse_calls` every "tools/call" with 404."""
    seen = {"streams": 0, "deletes": 0, "unsessioned": 0}

    async def counted(scope, receive, send):
        if scope["type"] != "http":
            return await app(scope, receive, send)
        if scope["path"] == "/stats":
            return await JSONResponse(dict(seen))(scope, receive, send)
        if scope["method"] == "POST":
            body, receive = await read_body(receive)
            try:
                message = json.loads(body)
            except ValueError:
                message = {}
            method = message.get("method") if isinstance(message, dict) else None
            if refuse_initialize and method == "initialize":
                return await PlainTextResponse("not now", status_code=503)(scope, receive, send)
            if hang_initialize and method == "initialize":
                await asyncio.sleep(3600)
            if refuse_calls and method == "tools/call":
                return await PlainTextResponse("no such session", status_code=404)(
                    scope, receive, send
                )
            sessioned = b"mcp-session-id" in dict(scope["headers"])
            if scope["path"] == "/mcp" and method not in (None, "initialize") and not sessioned:
                seen["unsessioned"] += 1
        if scope["method"] == "DELETE":
            seen["deletes"] += 1
        accept = dict(scope["headers"]).get(b"accept", b"")
        stream = scope["method"] == "GET" and b"text/event-stream" in accept
        seen["streams"] += stream
        try:
            await app(scope, receive, send)
        finally:
            seen["streams"] -= stream

    return counted


def sse_front_end(server):
    read_writer, read_stream = create_context_streams[SessionMessage | Exception](0)
    write_stream, write_reader = create_context_streams[SessionMessage](0)
    pending = {}
    listeners = set()

    async def route_replies():
        async with write_reader:
            async for session_message in write_reader:
                data = json.loads(
                    session_message.message.model_dump_json(by_alias=True, exclude_unset=True)
                )
                waiter = pending.pop(data.get("id"), None) if "method" not in data else None
                if waiter is not None:
                    waiter.set_result(data)
                    continue
                for queue in list(listeners):
                    queue.put_nowait(data)

    async def message(request: Request):
        text = await request.body()
        incoming = types.jsonrpc_message_adapter.validate_json(text, by_name=False)
        data = json.loads(text)
        # Notifications, and the client's answers to the server's requests, get no reply.
        if "id" not in data or "method" not in data:
            await read_writer.send(SessionMessage(incoming))
            return Response(status_code=202)
        waiter = asyncio.get_running_loop().create_future()
        pending[data["id"]] = waiter
        await read_writer.send(SessionMessage(incoming))
        return JSONResponse(await waiter)

    async def events(request: Request):
        queue = asyncio.Queue()
        listeners.add(queue)

        async def stream():
            try:
                while True:
                    yield {"event": "message", "data": json.dumps(await queue.get())}
            finally:
                listeners.discard(queue)

        return EventSourceResponse(stream())

    async def health(request: Request):
        return PlainTextResponse("ok")

    async def lifespan(app):
        async with anyio.create_task_group() as tg:
            tg.start_soon(route_replies)
            tg.start_soon(
                server.run, read_stream, write_stream, server.create_initialization_options()
            )
            yield
            tg.cancel_scope.cancel()

    return Starlette(
        routes=[
            Route("/message", message, methods=["POST"]),
            Route("/sse", events),
            Route("/health", health),
        ],
        lifespan=lifespan,
    )


def main():
    warnings.simplefilter("ignore")
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", choices=["streamable", "sse", "post-body"], required=True)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--stateless", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", default=None)
    parser.add_argument("--refuse-initialize", action="store_true")
    parser.add_argument("--refuse-calls", action="store_true")
    parser.add_argument("--hang-initialize", action="store_true")
    parser.add_argument("--tools-file", default=None)
    options = parser.parse_args()
    fixture = {"record": options.record, "tools_file": options.tools_file}
    if options.transport == "streamable":
        app = build_server(**fixture).streamable_http_app(
            json_response=options.json, stateless_http=options.stateless, host="127.0.0.1"
        )
    elif options.transport == "sse":
        app = sse_server(**fixture)
    else:
        app = sse_front_end(build_server(**fixture))

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A server started again where one was killed a moment ago may find the port still held
    # while the killed one ends.
    for attempt in range(500):
        try:
            sock.bind(("127.0.0.1", options.port))
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE or not options.port or attempt == 499:
                raise
            time.sleep(0.01)
    # Connections wait in the backlog until the server runs.
    sock.listen(128)
    print(sock.getsockname()[1], flush=True)
    config = uvicorn.Config(
        with_stats(app, options.refuse_initialize, options.refuse_calls, options.hang_initialize),
        log_level="warning",
        lifespan="on",
    )
    asyncio.run(uvicorn.Server(config).serve(sockets=[sock]))


if __name__ == "__main__":
    main()
