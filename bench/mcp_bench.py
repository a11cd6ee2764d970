"""Per tool call overhead of MCP servers, over stdio and streamable HTTP, beside the official
Python SDK's client calling the same server in a loop; and many agents sharing one server.

taskmill's figure is the CPU this process spends per call (its own threads, the fake
provider's answers included) while agents call `echo` on the SDK-built test server; the
SDK's is the CPU of a client calling `echo` on the same server in a loop. The server's own
CPU is in neither. Each agent's model asks for CALLS calls per reply, so the model's share
is small.

    PYTHONPATH=build/release/python .venv/bin/python bench/mcp_bench.py [--calls 2000]

Prints a table; asserts nothing.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from mcp.client.session import ClientSession  # noqa: E402
from mcp.client.stdio import StdioServerParameters, stdio_client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402

from taskmill import Agent, Anthropic, McpServer, Mill  # noqa: E402
from tests.fakes.provider_server import FakeProvider, Reply  # noqa: E402

SERVER = str(ROOT / "tests" / "mcp_servers" / "sdk_server.py")
PER_REPLY = 50


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def taskmill_calls(server: McpServer, calls: int, agents: int) -> tuple[float, float]:
    """CPU and wall seconds per call."""
    with FakeProvider() as fake:
        replies = calls // PER_REPLY
        per_agent = max(1, replies // agents)
        for _ in range(per_agent * agents):
            fake.script(Reply.anthropic(
                tool_calls=[(f"c{i}", "echo", {"text": "x"}) for i in range(PER_REPLY)], stop_reason="tool_use"))
        # Once every call is answered, each agent's next request gets a finish.
        for _ in range(agents):
            fake.script(Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"))
        with tempfile.TemporaryDirectory() as d:
            mill = Mill(d)
            mill.on_event(lambda m, e: None)
            for _ in range(agents):
                mill.add_agent(Agent().provider(Anthropic("k", base_url=fake.url)).model("m").tools(server.only("echo")))
            for _ in range(agents):
                mill.add_task("call echo")
            # The server's start (a new process or session per run) is in the figure.
            c0, w0 = cpu(), time.perf_counter()
            await mill.finish()
            n = per_agent * agents * PER_REPLY
            return (cpu() - c0) / n, (time.perf_counter() - w0) / n


async def sdk_calls(open_client, calls: int) -> tuple[float, float]:
    async with open_client() as streams:
        async with ClientSession(streams[0], streams[1]) as session:
            await session.initialize()
            await session.call_tool("echo", {"text": "x"})
            c0, w0 = cpu(), time.perf_counter()
            for _ in range(calls):
                await session.call_tool("echo", {"text": "x"})
            return (cpu() - c0) / calls, (time.perf_counter() - w0) / calls


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    calls = parser.parse_args().calls

    port = free_port()
    http = subprocess.Popen([sys.executable, SERVER, "http", str(port)], stderr=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/mcp"
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            time.sleep(0.02)
    try:
        rows = []
        stdio = McpServer.stdio(sys.executable, [SERVER, "stdio"])
        rows.append(("stdio, taskmill, 1 agent", *await taskmill_calls(stdio, calls, 1)))
        params = StdioServerParameters(command=sys.executable, args=[SERVER, "stdio"])
        rows.append(("stdio, SDK client loop", *await sdk_calls(lambda: stdio_client(params), calls)))
        server = McpServer.http(url)
        rows.append(("http, taskmill, 1 agent", *await taskmill_calls(server, calls, 1)))
        rows.append(("http, SDK client loop", *await sdk_calls(lambda: streamable_http_client(url), calls)))
        rows.append(("stdio, taskmill, 100 agents", *await taskmill_calls(stdio, calls, 100)))
        rows.append(("http, taskmill, 100 agents", *await taskmill_calls(server, calls, 100)))
    finally:
        http.kill()
        http.wait()
    print(f"{'':32} {'CPU/call':>10} {'wall/call':>10}")
    for name, c, w in rows:
        print(f"{name:32} {c * 1e6:8.0f}us {w * 1e6:8.0f}us")


asyncio.run(main())
