"""Tools from MCP servers: real servers written with the `mcp` SDK (tests/mcp_servers/) and
hand-written faulty ones, over stdio and streamable HTTP, called by the fake provider's
model through real runs."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

pytest.importorskip("mcp")

from taskmill import Agent, Anthropic, Event, McpServer, Mill, ReadFileTool  # noqa: E402
from tests.fakes.provider_server import Reply  # noqa: E402
from tests.mcp_servers.raw_http import RawHttpServer  # noqa: E402

SERVERS = Path(__file__).parent / "mcp_servers"
SDK = str(SERVERS / "sdk_server.py")
RAW = str(SERVERS / "raw_server.py")
SECRET = "s3cret-token-value"


def sdk_stdio(*extra: str, **options: object) -> McpServer:
    return McpServer.stdio(sys.executable, [SDK, "stdio", *extra], env={"SERVER_TOKEN": SECRET}, **options)


def raw_stdio(mode: str, **options: object) -> McpServer:
    return McpServer.stdio(sys.executable, [RAW, mode], **options)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def sdk_http():
    """The SDK server over streamable HTTP on 127.0.0.1; yields its address."""
    port = free_port()
    process = subprocess.Popen([sys.executable, SDK, "http", str(port)], stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.02)
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        process.kill()
        process.wait()


def agent_for(fake) -> Agent:
    return Agent().provider(Anthropic("test-key", base_url=fake.url)).model("claude-test")


def script(fake, *turns) -> None:
    """Each turn is a list of (call id, tool, arguments); a finish call ends the task."""
    replies = [Reply.anthropic(tool_calls=list(calls), stop_reason="tool_use") for calls in turns]
    fake.script(*replies, Reply.anthropic(tool_calls=[("done", "finish", {})], stop_reason="tool_use"))


def results(fake) -> dict[str, tuple[str, bool]]:
    """Every tool result the model was sent, by call id: (text, is_error)."""
    out = {}
    for request in fake.requests:
        for block in request.json()["messages"][-1]["content"]:
            if isinstance(block, dict) and block.get("type") == "tool_result":
                out[block["tool_use_id"]] = (block["content"], bool(block.get("is_error")))
    return out


async def run(tmp_path, fake, *sources, tasks: int = 1, agents: int = 1) -> tuple[Mill, list[Event]]:
    mill = Mill(str(tmp_path / "mill"))
    events: list[Event] = []
    mill.on_event(lambda m, e: events.append(e))
    for _ in range(agents):
        mill.add_agent(agent_for(fake).dir(str(tmp_path)).tool(ReadFileTool()).tools(list(sources)))
    for i in range(tasks):
        mill.add_task(f"task {i}")
    await mill.finish()
    return mill, events


def named(events: list[Event], name: str) -> list[dict]:
    return [e.get_data() for e in events if e.name == name]


def test_the_handle_shows_no_secret_and_refuses_bad_settings():
    server = McpServer.http(f"https://user:{SECRET}@example.com/mcp?key={SECRET}", headers={"Authorization": SECRET})
    assert server.get_name() == server.name == "https://example.com/mcp"
    assert repr(server) == 'McpServer(name="https://example.com/mcp")'
    assert repr(server.only("a").prefix("p_")) == repr(server)
    assert McpServer.stdio("npx", ["-y", "@acme/mcp-server"], name="acme").get_name() == "acme"
    refused = [
        (lambda: McpServer.http(f"ftp://example.com/?key={SECRET}"), ValueError,
         'McpServer.http needs an http:// or https:// address, not "ftp://example.com/"'),
        (lambda: McpServer.stdio(""), ValueError, "McpServer.stdio needs a command"),
        (lambda: McpServer.stdio("x", start_timeout=0), ValueError, "start_timeout must be more than zero seconds"),
        (lambda: McpServer.stdio("x", call_timeout=-1), ValueError, "finite, non-negative"),
        (lambda: McpServer.stdio("x", env={"A": 1}), TypeError, "env must be a mapping of str to str"),
        (lambda: server.only("a", 2), TypeError, "tool names must be str"),
    ]
    for make, error, text in refused:
        with pytest.raises(error) as raised:
            make()
        assert text in str(raised.value) and SECRET not in str(raised.value)
    # A server stands for its tools in `tools(...)`, alone or in a list.
    Agent().tools(server).tools([server, ReadFileTool()]).tool(server)


@pytest.mark.parametrize("transport", ["stdio", "http"])
async def test_server_tools_are_called_like_any_tool(fake_provider, tmp_path, transport, sdk_http):
    server = sdk_stdio() if transport == "stdio" else McpServer.http(sdk_http, headers={"Authorization": f"Bearer {SECRET}"})
    script(
        fake_provider,
        [("c1", "echo", {"text": "hello"}), ("c2", "add", {"a": 2, "b": 3}), ("c3", "picture", {}),
         ("c4", "refuse", {}), ("c5", "add", {"a": "two"}), ("c6", "read_file", {"path": "nothing-here"})],
    )
    mill, events = await run(tmp_path, fake_provider, server.exclude("crash", "hang"))

    offered = {t["name"]: t for t in fake_provider.requests[0].json()["tools"]}
    assert "crash" not in offered and "hang" not in offered
    assert offered["add"]["input_schema"]["required"] == ["a", "b"]
    assert offered["echo"]["description"] == "Echo the text back."
    got = results(fake_provider)
    assert got["c1"] == ("hello", False)
    assert json.loads(got["c2"][0]) == {"sum": 5} and not got["c2"][1]
    assert got["c3"] == ("[image: image/png, 2.0 KB]", False)
    assert got["c4"][1] and "refuse" in got["c4"][0]
    # Arguments are checked by the engine before the server sees them.
    assert got["c5"][1] and "a" in got["c5"][0]
    # The built-in keeps its name; the server's `read_file` is left out, once, with a warning.
    assert got["c6"][1] and "File does not exist" in got["c6"][0]
    [skipped] = named(events, Event.MCP_TOOL_SKIPPED)
    assert skipped["tool_name"] == "read_file" and "give the server a prefix" in skipped["message"]
    # MCP calls are ordinary tool calls in the log.
    assert {d["tool_name"] for d in named(events, Event.TOOL_CALL_FINISHED)} >= {"echo", "add", "picture"}
    [started] = named(events, Event.MCP_SERVER_STARTED)
    assert started["tools"] == 10 and started["protocol_version"]
    assert SECRET not in (tmp_path / "mill" / "events.jsonl").read_text()


async def test_a_server_gets_the_host_environment_without_provider_keys(fake_provider, tmp_path, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_API_KEY", "host-anthropic-key")
    monkeypatch.setenv("OPENAI_API_KEY", "host-openai-key")
    monkeypatch.setenv("TASKMILL_SEEN", "yes")
    server = McpServer.stdio(sys.executable, [SDK, "stdio"], env={"OPENAI_API_KEY": "given-key"})
    script(fake_provider, [(f"c{i}", "getenv", {"name": n})
                           for i, n in enumerate(["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "TASKMILL_SEEN"])])
    await run(tmp_path, fake_provider, server.only("getenv"))
    got = results(fake_provider)
    assert [got[f"c{i}"][0] for i in range(3)] == ["<unset>", "given-key", "yes"]


async def test_filters_and_prefix_pick_the_names_the_model_sees(fake_provider, tmp_path):
    server = sdk_stdio()
    script(fake_provider, [("c1", "srv_echo", {"text": "x"}), ("c2", "srv_read_file", {"path": "p"})])
    await run(tmp_path, fake_provider, server.only("echo", "read_file", "add").exclude("add").prefix("srv_"))
    offered = [t["name"] for t in fake_provider.requests[0].json()["tools"]]
    assert offered == ["read_file", "srv_echo", "srv_read_file", "finish"]
    got = results(fake_provider)
    assert got["c1"] == ("x", False) and got["c2"] == ("from the server", False)


async def test_agents_of_a_mill_share_one_session(fake_provider, tmp_path):
    pids = tmp_path / "pids"
    server = sdk_stdio("--pid-file", str(pids))
    for i in range(3):
        script(fake_provider, [(f"c{i}", "echo", {"text": str(i)})])
    _, events = await run(tmp_path, fake_provider, server.only("echo"), server.only("add"), tasks=3, agents=3)
    assert len(pids.read_text().splitlines()) == 1
    assert len(named(events, Event.MCP_SERVER_STARTED)) == 1
    assert "sdk server starting" in server.stderr()


def http_down() -> McpServer:
    return McpServer.http(f"http://127.0.0.1:{free_port()}/mcp?key={SECRET}", headers={"Authorization": SECRET})


# The fault table: (server, turns of calls, expected results by call id as (text part, is
# error), expected events as (name, text part of the message)). A fault of the server's
# start fails the task; one of a call fails that call.
FAULTS = {
    "exits at start": (
        lambda ctx: sdk_stdio("--exit-at-start"), [],
        {}, [(Event.MCP_SERVER_FAILED, "exited with status 3; its standard error ends: sdk server starting\nno configuration found"),
             (Event.TASK_FAILED, "")]),
    "program missing": (
        lambda ctx: McpServer.stdio("no-such-mcp-server-program"), [],
        {}, [(Event.MCP_SERVER_FAILED, "could not start `no-such-mcp-server-program`: No such file or directory")]),
    "never answers at start": (
        lambda ctx: raw_stdio("silent", start_timeout=0.5), [],
        {}, [(Event.MCP_SERVER_FAILED, "did not finish starting within 500 ms (raise start_timeout")]),
    "unknown protocol version": (
        lambda ctx: raw_stdio("old_version"), [],
        {}, [(Event.MCP_SERVER_FAILED, 'speaks protocol version "2023-01-01", and taskmill speaks 2025-11-25')]),
    "crashes mid-call, restarted once": (
        lambda ctx: sdk_stdio(), [[("c1", "crash", {})], [("c2", "crash", {})], [("c3", "echo", {"text": "a"})]],
        {"c1": ("exited with status 7; its standard error ends:", True),
         "c2": ("exited with status 7", True),
         "c3": ("stopped working again after its restart", True)},
        [(Event.MCP_SERVER_RESTARTED, "exited with status 7"), (Event.MCP_SERVER_FAILED, "unavailable for the rest of this run")]),
    "never answers a call": (
        lambda ctx: sdk_stdio(call_timeout=0.5), [[("c1", "hang", {})], [("c2", "echo", {"text": "still here"})]],
        {"c1": ("Tool `hang` timed out after 500ms.", True), "c2": ("still here", False)}, []),
    "answers garbage": (
        lambda ctx: raw_stdio("garbage"), [[("c1", "first", {})]],
        {"c1": ('wrote a line that is not a JSON-RPC message on its output: "this is not json"', True)},
        [(Event.MCP_SERVER_RESTARTED, "not a JSON-RPC message")]),
    "answers a JSON-RPC error": (
        lambda ctx: sdk_stdio(), [[("c1", "protocol_error", {})]],
        {"c1": ("answered tools/call with error -32042: this method is not for you", True)}, []),
    "huge output": (
        lambda ctx: sdk_stdio(), [[("c1", "big", {})]],
        {"c1": ("<persisted-output>Output too large (293.0 KB)", False)}, []),
    "endless output": (
        lambda ctx: raw_stdio("endless"), [[("c1", "flood", {})]],
        {"c1": ("wrote a message longer than 16.0 MB on its output", True)}, []),
    "schema that does not compile": (
        lambda ctx: raw_stdio("listing"), [[("c1", "first", {})]],
        {"c1": ("first done", False)},
        [(Event.MCP_TOOL_SKIPPED, "tool `broken` declares a schema that does not compile")]),
    "http server down": (
        lambda ctx: http_down(), [],
        {}, [(Event.MCP_SERVER_FAILED, "could not reach http://127.0.0.1:")]),
    "http session expired": (
        lambda ctx: McpServer.http(ctx.enter_context(RawHttpServer("expire")).url, headers={"Authorization": SECRET}),
        [[("c1", "lookup", {})], [("c2", "lookup", {})]],
        {"c1": ("found in session-2", False), "c2": ("found in session-2", False)}, []),
    "http event stream dropped": (
        lambda ctx: McpServer.http(ctx.enter_context(RawHttpServer("drop")).url, headers={"Authorization": SECRET}),
        [[("c1", "lookup", {})]],
        {"c1": ("event stream before answering", True)}, []),
}


@pytest.mark.parametrize("case", list(FAULTS), ids=list(FAULTS))
async def test_faults_end_in_a_clear_failure(fake_provider, tmp_path, case):
    import contextlib

    make, turns, expected, expected_events = FAULTS[case]
    with contextlib.ExitStack() as ctx:
        server = make(ctx)
        script(fake_provider, *turns)
        mill, events = await run(tmp_path, fake_provider, server)
    got = results(fake_provider)
    for call_id, (part, is_error) in expected.items():
        text, failed = got[call_id]
        assert part in text and failed == is_error, (call_id, text)
    for name, part in expected_events:
        assert any(part in d.get("message", "") for d in named(events, name)), (name, part, [e.name for e in events])
    if not turns:
        [task] = mill.get_tasks()
        assert task.status == "failed"
        # The reason stays on the task, also when the Mill is opened again.
        mill.close()
        [task] = Mill.open_readonly(str(tmp_path / "mill")).get_tasks()
        assert [e.name for e in task.get_errors()] == [Event.MCP_SERVER_FAILED]
    log = (tmp_path / "mill" / "events.jsonl").read_text()
    assert SECRET not in log and all(SECRET not in str(e.get_data()) for e in events)


async def test_listing_is_paged_cached_and_refreshed_when_it_changes(fake_provider, tmp_path):
    script(fake_provider, [("c1", "first", {})], [("c2", "grow", {})], [("c3", "grown", {})])
    _, events = await run(tmp_path, fake_provider, raw_stdio("listing"))
    offered = [[t["name"] for t in r.json()["tools"]] for r in fake_provider.requests]
    assert offered[0] == offered[1] == ["read_file", "first", "grow", "finish"]
    assert offered[2] == offered[3] == ["read_file", "first", "grow", "grown", "finish"]
    assert results(fake_provider)["c3"] == ("grown done", False)
    # The tool whose schema does not compile is reported once, not on every listing.
    assert [d["tool_name"] for d in named(events, Event.MCP_TOOL_SKIPPED)] == ["broken"]


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def gone(pid: int) -> bool:
    # The keeper that reaps an abandoned server may still be at it: wait for that, boundedly.
    for _ in range(1000):
        if not alive(pid):
            return True
        time.sleep(0.01)
    return False


async def test_no_server_process_outlives_its_run_or_a_cancellation(fake_provider, tmp_path):
    pids = tmp_path / "pids"
    server = sdk_stdio("--pid-file", str(pids))
    script(fake_provider, [("c1", "echo", {"text": "a"})])
    await run(tmp_path, fake_provider, server)
    # Closed when the run ended, before finish() returned: the server and what it started.
    assert not any(alive(int(pid)) for pid in pids.read_text().split())

    # A call that never answers, and a host that cancels: the call ends and the server with it.
    script(fake_provider, [("c2", "hang", {})])
    mill = Mill(str(tmp_path / "cancelled"))
    mill.on_event(lambda m, e: m.cancel() if e.name == Event.TOOL_CALL_STARTED else None)
    mill.add_agent(agent_for(fake_provider).tools(server))
    mill.add_task("wait")
    await mill.finish()
    second = pids.read_text().splitlines()[1]
    assert not any(alive(int(pid)) for pid in second.split())
    assert [e.get_data()["message"] for e in mill.find_events("event.name = tool_call_failed")] == ["tool call cancelled"]


def test_no_server_process_outlives_a_host_that_is_killed(fake_provider, tmp_path):
    pids = tmp_path / "pids"
    script(fake_provider, [("c1", "hang", {})])
    host = textwrap.dedent(f"""
        import asyncio, os, signal, sys
        sys.path.insert(0, {str(Path(__file__).parent.parent)!r})
        from taskmill import Agent, Anthropic, Event, McpServer, Mill

        def on_event(mill, event):
            if event.name == Event.TOOL_CALL_STARTED:
                os.kill(os.getpid(), signal.SIGKILL)

        mill = Mill({str(tmp_path / "mill")!r})
        mill.on_event(on_event)
        server = McpServer.stdio(sys.executable, [{SDK!r}, "stdio", "--pid-file", {str(pids)!r}])
        mill.add_agent(Agent().provider(Anthropic("k", base_url={fake_provider.url!r})).model("m").tools(server))
        mill.add_task("wait")

        async def main():
            await mill.finish()

        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", host], env={**os.environ}, capture_output=True, timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr.decode()[-2000:]
    assert all(gone(int(pid)) for pid in pids.read_text().split())
