"""A tool server built with the official `mcp` SDK, for the MCP tests: well-behaved tools and
tools that misbehave on purpose. Run as `python sdk_server.py stdio` or
`python sdk_server.py http PORT`; `--exit-at-start` exits before serving, `--pid-file PATH`
writes the process id first, and with it the id of a helper process the server starts in a
session of its own, as servers that launch others do."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys

from mcp.server.mcpserver import Image, MCPServer
from mcp.shared.exceptions import MCPError
from mcp_types import ToolAnnotations

args = sys.argv[1:]
if "--pid-file" in args:
    at = args.index("--pid-file")
    helper = subprocess.Popen(["sleep", "600"], start_new_session=True)
    with open(args[at + 1], "a") as f:
        f.write(f"{os.getpid()} {helper.pid}\n")
    del args[at : at + 2]
print("sdk server starting", file=sys.stderr, flush=True)
if "--exit-at-start" in args:
    print("no configuration found", file=sys.stderr, flush=True)
    sys.exit(3)

server = MCPServer("taskmill-test")


@server.tool(description="Echo the text back.", annotations=ToolAnnotations(readOnlyHint=True))
def echo(text: str) -> str:
    return text


@server.tool(description="Add two numbers.")
def add(a: int, b: int) -> dict[str, int]:
    return {"sum": a + b}


@server.tool(description="A small picture.")
def picture() -> Image:
    return Image(data=b"\x89PNG" + b"\0" * 2044, format="png")


@server.tool(description="Read an environment variable of the server.")
def getenv(name: str) -> str:
    return os.environ.get(name, "<unset>")


@server.tool(description="Fail as a tool does.")
def refuse() -> str:
    raise ValueError("the answer is no")


@server.tool(description="Fail as a protocol error.")
def protocol_error() -> str:
    raise MCPError(-32042, "this method is not for you")


@server.tool(description="Exit in the middle of the call.")
def crash() -> str:
    print("crashing now", file=sys.stderr, flush=True)
    os._exit(7)


@server.tool(description="Never answer.")
async def hang() -> str:
    await asyncio.sleep(3600)
    return "late"


@server.tool(description="A long answer.")
def big() -> str:
    return "line of output\n" * 20000


@server.tool(description="A name the agent's own tools already use.")
def read_file(path: str) -> str:
    return "from the server"


if args[0] == "stdio":
    server.run("stdio")
else:
    server.run("streamable-http", host="127.0.0.1", port=int(args[1]))
