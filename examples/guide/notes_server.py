"""A small MCP server over stdio, written with the official MCP SDK (pip install mcp): one tool,
add_note, that keeps notes in memory. mcp_tools.py starts it."""

import asyncio
from typing import Any

import mcp.types as types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

ADD_NOTE = types.Tool(
    name="add_note",
    description="Keep a note and say how many there are",
    input_schema={
        "type": "object",
        "properties": {"text": {"type": "string"}},
        "required": ["text"],
    },
)
notes: list[str] = []


async def list_tools(ctx: Any, params: Any) -> types.ListToolsResult:
    return types.ListToolsResult(tools=[ADD_NOTE])


async def call_tool(ctx: Any, params: Any) -> types.CallToolResult:
    if params.name != "add_note":
        raise ValueError(f"unknown tool {params.name}")
    notes.append(str((params.arguments or {}).get("text", "")))
    return types.CallToolResult(content=[types.TextContent(text=f"{len(notes)} notes")])


async def serve() -> None:
    server = Server("notes", version="1.0", on_list_tools=list_tools, on_call_tool=call_tool)
    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


if __name__ == "__main__":
    asyncio.run(serve())
