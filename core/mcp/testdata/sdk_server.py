"""An MCP server built on the official Python SDK, served over stdio for the client's tests.

Tools: "echo" (text), "image" (an image item), "resource" (an embedded resource), "fail" (a
result flagged as an error), "env" (the value of an environment variable), "notify" (sends a log
message and a tool-list change before it answers) and "sleep". With
"--page-size N" the tool list comes in pages of N tools; with "--tools a,b" only those are listed;
with "--named '[\"a/b\", ...]'" (a JSON list) only tools of those names are listed, each
answering "called {name}"; with "--big" a tool "big" is listed too, whose description and input
schema are each over 16 KiB and which answers "size" (default 3000000) characters. With "--record FILE"
a "sleep" that is cancelled appends a line "cancelled" to FILE; with "--import MODULE" the server
imports MODULE before it starts (a missing one ends it at start with the interpreter's traceback on
stderr and exit code 1). With "--tools-file FILE" the listing is read from FILE when the server
starts, when FILE exists, so that a server started again can list other tools than before: a
JSON object with "tools" (the names of the tools to list, of those above, "big" and those below),
"named" (more tools, answered as with --named) and "echo_property" (one more property of echo's
input schema); a tool such a listing leaves out is answered as unknown.
Six tools are listed only when a tools file names them: "structured" answers {"answer": 42} as
structured content alone, without content blocks; "complain" writes its "text" to stderr; "exit"
writes its "text" to stderr and ends the server with code 5; "mixed" answers a text, an audio
item of 12345 bytes ("audio/wav"), a resource link to "file:///notes.txt" and a text again;
"ask" sends the client a "ping" and a "roots/list" request tied to its own call and says how each
was answered; "flood" sends it "count" (default 1000) of each at once, each waiting "wait" seconds
(default 20) for its answer, and says how many of each were answered, as
"ping: {} of {} | roots/list: {} of {}".
One tool is answered but never listed: "announce" sends a prompt-list change tied to no request,
which over streamable HTTP only the client's GET stream can carry ("ask" and "flood" are answered
unlisted too).
"""

import argparse
import asyncio
import base64
import importlib
import json
import os
import sys
import warnings

import mcp.types as types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server
from mcp.shared.exceptions import MCPError
from mcp.shared.message import ServerMessageMetadata

OBJECT = {"type": "object"}
TOOLS = [
    types.Tool(
        name="echo",
        description="Echoes its text",
        input_schema={
            "type": "object",
            "properties": {"text": {"type": "string"}},
            "required": ["text"],
        },
    ),
    types.Tool(name="image", description="A one-pixel image", input_schema=OBJECT),
    types.Tool(name="resource", description="An embedded resource", input_schema=OBJECT),
    types.Tool(name="fail", description="Fails", input_schema=OBJECT),
    types.Tool(name="env", description="Reads an environment variable", input_schema=OBJECT),
    types.Tool(name="notify", description="Sends notifications", input_schema=OBJECT),
    types.Tool(name="sleep", description="Sleeps", input_schema=OBJECT),
]

# Answered, but listed only when a tools file names them.
UNLISTED = [
    types.Tool(name="structured", description="Answers structured content", input_schema=OBJECT),
    types.Tool(name="complain", description="Writes to stderr", input_schema=OBJECT),
    types.Tool(name="exit", description="Writes to stderr and exits", input_schema=OBJECT),
    types.Tool(name="mixed", description="Answers items of several kinds", input_schema=OBJECT),
    types.Tool(name="ask", description="Asks the client", input_schema=OBJECT),
    types.Tool(name="flood", description="Asks the client many times at once", input_schema=OBJECT),
]


async def ask_client(session, request_id):
    """Sends the client a "ping" and a "roots/list" request tied to `request_id`; says how each
    was answered, as "ping: {} | roots/list: {}"."""
    related = ServerMessageMetadata(related_request_id=request_id)
    answers = []
    for request, result in (
        (types.PingRequest(), types.EmptyResult),
        (types.ListRootsRequest(), types.ListRootsResult),
    ):
        try:
            answer = await session.send_request(request, result, metadata=related)
            answers.append(f"{request.method}: {answer.model_dump(exclude_none=True)}")
        except MCPError as error:
            answers.append(f"{request.method}: {error.code} {error.error.message}")
    return " | ".join(answers)


async def flood_client(session, request_id, count, wait):
    """Sends the client `count` "ping" and `count` "roots/list" requests at once, tied to
    `request_id`, each waiting `wait` seconds for its answer; says how many of each were answered
    (a "Method not found" error is an answer)."""
    related = ServerMessageMetadata(related_request_id=request_id)

    async def answered(request, result):
        try:
            await session.send_request(
                request, result, request_read_timeout_seconds=wait, metadata=related
            )
            return True
        except MCPError as error:
            return error.code == types.METHOD_NOT_FOUND

    pings = [answered(types.PingRequest(), types.EmptyResult) for _ in range(count)]
    roots = [answered(types.ListRootsRequest(), types.ListRootsResult) for _ in range(count)]
    outcomes = await asyncio.gather(*pings, *roots)
    return (
        f"ping: {sum(outcomes[:count])} of {count} | roots/list: {sum(outcomes[count:])} of {count}"
    )


BIG = types.Tool(
    name="big",
    description="Answers many characters. " + "Long description. " * 1200,
    input_schema={
        "type": "object",
        "properties": {
            "size": {"type": "integer", "description": "How many characters. " * 600},
            "unused": {"type": "object", "description": "Padding. " * 600},
        },
        "required": ["size"],
    },
)


def named_tool(name):
    return types.Tool(name=name, description=f"Named {name}", input_schema=OBJECT)


def build_server(page_size=0, listed=None, named=None, big=False, record=None, tools_file=None):
    """The fixture's SDK server; with `page_size` the tool list comes in pages of that size, with
    `listed` (tool names) only those tools are listed, with `named` only tools of those names,
    with `big` the tool "big" besides; with `record` (a path) a cancelled "sleep" says so in that
    file; with `tools_file` the listing that file holds, when it exists (see the top)."""
    tools = [tool for tool in TOOLS if listed is None or tool.name in listed]
    if named is not None:
        tools = [named_tool(n) for n in named]
    from_file = tools_file is not None and os.path.exists(tools_file)
    if from_file:
        with open(tools_file) as source:
            listing = json.load(source)
        named = listing.get("named", [])
        kept = listing.get("tools", [tool.name for tool in TOOLS])
        tools = [tool for tool in TOOLS + UNLISTED if tool.name in kept]
        tools += [named_tool(n) for n in named]
        big = big or "big" in kept
        extra = listing.get("echo_property")
        if extra is not None:
            tools = [
                tool.model_copy(
                    update={
                        "input_schema": {
                            **tool.input_schema,
                            "properties": {
                                **tool.input_schema["properties"],
                                extra: {"type": "string"},
                            },
                        }
                    }
                )
                if tool.name == "echo"
                else tool
                for tool in tools
            ]
    if big:
        tools.append(BIG)

    async def list_tools(ctx, params):
        if not page_size:
            return types.ListToolsResult(tools=tools)
        start = int(params.cursor) if params is not None and params.cursor else 0
        end = start + page_size
        return types.ListToolsResult(
            tools=tools[start:end], next_cursor=str(end) if end < len(tools) else None
        )

    offered = {tool.name for tool in tools}

    async def call_tool(ctx, params):
        args = params.arguments or {}
        name = params.name
        if from_file and name not in offered and name not in ("announce", "ask", "flood"):
            # A server started again with another listing no longer has what it dropped.
            raise ValueError(f"unknown tool {name}")
        if named is not None and name in named:
            return types.CallToolResult(content=[types.TextContent(text=f"called {name}")])
        if big and name == "big":
            return types.CallToolResult(
                content=[types.TextContent(text="x" * int(args.get("size", 3000000)))]
            )
        if name == "echo":
            return types.CallToolResult(content=[types.TextContent(text=args.get("text", ""))])
        if name == "image":
            return types.CallToolResult(
                content=[types.ImageContent(data="iVBORw0KGgo=", mime_type="image/png")]
            )
        if name == "resource":
            return types.CallToolResult(
                content=[
                    types.EmbeddedResource(
                        resource=types.TextResourceContents(
                            uri="file:///notes.txt", mime_type="text/plain", text="notes"
                        )
                    )
                ]
            )
        if name == "fail":
            return types.CallToolResult(
                content=[types.TextContent(text="it failed")], is_error=True
            )
        if name == "env":
            value = os.environ.get(args.get("name", ""), "<unset>")
            return types.CallToolResult(content=[types.TextContent(text=value)])
        if name == "notify":
            # Tied to the request, so that over HTTP they ride the stream of its reply.
            await ctx.session.send_log_message(
                level="warning", data={"n": 1}, logger="fixture", related_request_id=ctx.request_id
            )
            await ctx.session.send_notification(
                types.ToolListChangedNotification(), related_request_id=ctx.request_id
            )
            return types.CallToolResult(content=[types.TextContent(text="notified")])
        if name == "structured":
            return types.CallToolResult(content=[], structured_content={"answer": 42})
        if name in ("complain", "exit"):
            print(args.get("text", ""), file=sys.stderr, flush=True)
            if name == "exit":
                os._exit(5)
            return types.CallToolResult(content=[types.TextContent(text="complained")])
        if name == "mixed":
            audio = base64.b64encode(b"\0" * 12345).decode()
            return types.CallToolResult(
                content=[
                    types.TextContent(text="before"),
                    types.AudioContent(data=audio, mime_type="audio/wav"),
                    types.ResourceLink(name="notes", uri="file:///notes.txt"),
                    types.TextContent(text="after"),
                ]
            )
        if name == "announce":
            await ctx.session.send_notification(types.PromptListChangedNotification())
            return types.CallToolResult(content=[types.TextContent(text="announced")])
        if name == "ask":
            return types.CallToolResult(
                content=[types.TextContent(text=await ask_client(ctx.session, ctx.request_id))]
            )
        if name == "flood":
            text = await flood_client(
                ctx.session,
                ctx.request_id,
                int(args.get("count", 1000)),
                float(args.get("wait", 20)),
            )
            return types.CallToolResult(content=[types.TextContent(text=text)])
        if name == "sleep":
            try:
                await asyncio.sleep(float(args.get("seconds", 60)))
            except BaseException:
                # The SDK cancels the handler when the client announces the request cancelled.
                if record is not None:
                    with open(record, "a") as out:
                        out.write("cancelled\n")
                raise
            return types.CallToolResult(content=[types.TextContent(text="slept")])
        raise ValueError(f"unknown tool {name}")

    return Server(
        "fixture-server", version="0.0.1", on_list_tools=list_tools, on_call_tool=call_tool
    )


def main():
    warnings.simplefilter("ignore")
    parser = argparse.ArgumentParser()
    parser.add_argument("--page-size", type=int, default=0)
    parser.add_argument("--tools", default=None)
    parser.add_argument("--named", default=None)
    parser.add_argument("--big", action="store_true")
    parser.add_argument("--record", default=None)
    parser.add_argument("--import", dest="module", default=None)
    parser.add_argument("--tools-file", default=None)
    options = parser.parse_args()
    if options.module is not None:
        importlib.import_module(options.module)
    server = build_server(
        options.page_size,
        options.tools.split(",") if options.tools is not None else None,
        json.loads(options.named) if options.named is not None else None,
        options.big,
        options.record,
        options.tools_file,
    )

    async def serve():
        async with stdio_server() as (read_stream, write_stream):
            await server.run(read_stream, write_stream, server.create_initialization_options())

    asyncio.run(serve())


if __name__ == "__main__":
    main()
