"""A hand-written stdio tool server that breaks the protocol on purpose, for the MCP fault
tests. `python raw_server.py MODE`:

- silent: reads its input and never answers, not even `initialize`;
- old_version: answers `initialize` with a protocol version nobody speaks;
- endless: serves one tool, `flood`, whose answer is a line that never ends;
- garbage: serves one tool, `first`, answered with a line that is not JSON;
- listing: lists its tools over two pages, one of them with a schema that cannot compile;
  its tool `grow` adds a tool and says the list changed.
"""

from __future__ import annotations

import json
import sys

mode = sys.argv[1]
tools = [
    {"name": "first", "description": "On the first page.", "inputSchema": {"type": "object"}},
    {"name": "broken", "description": "A schema that cannot compile.",
     "inputSchema": {"type": "object", "properties": {"x": {"type": "no-such-type"}}}},
    {"name": "grow", "description": "Add a tool.", "inputSchema": {"type": "object"}},
    {"name": "flood", "description": "Answer without end.", "inputSchema": {"type": "object"}},
]
if mode == "endless":
    tools = [tools[3]]
elif mode == "garbage":
    tools = [tools[0]]
elif mode == "listing":
    tools = tools[:3]


def send(message: dict) -> None:
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    message = json.loads(line)
    method, ident = message.get("method"), message.get("id")
    if mode == "silent" or ident is None:
        continue
    if method == "initialize":
        version = "2023-01-01" if mode == "old_version" else message["params"]["protocolVersion"]
        send({"jsonrpc": "2.0", "id": ident, "result": {
            "protocolVersion": version, "capabilities": {"tools": {"listChanged": True}},
            "serverInfo": {"name": "raw", "version": "0"}}})
    elif method == "tools/list":
        cursor = (message.get("params") or {}).get("cursor")
        page = tools[:2] if cursor is None else tools[2:]
        result: dict = {"tools": page}
        if cursor is None and len(tools) > 2:
            result["nextCursor"] = "page-2"
        send({"jsonrpc": "2.0", "id": ident, "result": result})
    elif method == "tools/call":
        name = message["params"]["name"]
        if name == "flood":
            chunk = "x" * 65536
            while True:
                sys.stdout.write(chunk)
        if mode == "garbage":
            sys.stdout.write("this is not json\n")
            sys.stdout.flush()
            continue
        if name == "grow":
            tools.append({"name": "grown", "description": "Added later.", "inputSchema": {"type": "object"}})
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        send({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": f"{name} done"}]}})
    else:
        send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": "unknown method"}})
