"""Tool handles and Python functions as tools: what Agent.tool/tools accept, the timeout
conversion, and calls of Python tools through a real run against the fake provider."""

import asyncio
import math
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from taskmill import (
    Agent,
    Anthropic,
    Event,
    EventTool,
    FinishTool,
    GrepTool,
    Knowledge,
    KnowledgeTool,
    Mill,
    Policy,
    Schema,
    TaskTool,
    Tool,
    _taskmill,
)
from tests.fakes.provider_server import Reply

NOT_A_TOOL = "expected a tool: a built-in tool handle (e.g. ReadFileTool()) or a @tool-decorated function"
OBJECT_SCHEMA = {"type": "object", "properties": {}}


def marked(fn, name=None, description="A test tool.", concurrent=False, schema=None, **extra):
    """Marks `fn` the way the decorator does, without depending on it."""
    fn._taskmill_tool = True
    fn._taskmill_name = name or fn.__name__
    fn._taskmill_description = description
    fn._taskmill_concurrent = concurrent
    fn._taskmill_schema = OBJECT_SCHEMA if schema is None else schema
    for key, value in extra.items():
        setattr(fn, "_taskmill_" + key, value)
    return fn


def info(handle):
    return _taskmill._tool_info(handle)


def agent_for(fake):
    return Agent().provider(Anthropic("test-key", base_url=fake.url)).model("claude-test")


def quiet_mill(path):
    mill = Mill(str(path))
    mill.on_event(lambda m, e: None)
    return mill


def tool_results(request):
    """The tool results of a request's last user message, by call id."""
    blocks = request.json()["messages"][-1]["content"]
    return {b["tool_use_id"]: (b["content"], bool(b.get("is_error"))) for b in blocks if b["type"] == "tool_result"}


# -- handles --------------------------------------------------------------------------


def test_built_in_handles_carry_their_tools(tmp_path):
    store = Knowledge(str(tmp_path / "k"))
    assert [info(h)["name"] for h in (FinishTool(), EventTool(), TaskTool(), KnowledgeTool(store))] == [
        "finish", "event", "task", "knowledge"]
    assert isinstance(FinishTool(), Tool)
    assert info(TaskTool())["timeout"] is None and info(TaskTool())["concurrent"] is False
    assert "Publish an event" in EventTool.__doc__
    with pytest.raises(TypeError):
        KnowledgeTool("not a store")
    with pytest.raises(TypeError):
        Tool()


@pytest.mark.parametrize("value", [FinishTool, 42, None, "finish", lambda: None])
def test_anything_but_a_tool_is_refused(value):
    with pytest.raises(TypeError) as raised:
        Agent().tool(value)
    assert str(raised.value) == NOT_A_TOOL


TIMEOUTS = [
    # seconds, the fixed limit in ms (None: no limit) or the ValueError text
    (2.5, 2500),
    (30, 30000),
    (0, None),
    (-0.0, None),
    (1e-10, None),  # rounds to zero nanoseconds
    (1e-7, 1),  # a tiny limit is still a limit
    (1e12, 3153600000000),  # held as the longest limit the engine waits for
    (-1, "timeout must be a finite, non-negative number of seconds"),
    (math.nan, "timeout must be a finite, non-negative number of seconds"),
    (math.inf, "timeout must be a finite, non-negative number of seconds"),
    (1e20, "timeout is too large to represent as a duration"),
    (2.0**64, "timeout is too large to represent as a duration"),
]


@pytest.mark.parametrize("seconds,expected", TIMEOUTS)
def test_timeout_conversion(seconds, expected):
    handle = FinishTool()
    function = marked(lambda: None, name="f", timeout=seconds)
    if isinstance(expected, str):
        handle.timeout(3)
        with pytest.raises(ValueError) as raised:
            handle.timeout(seconds)
        assert str(raised.value) == expected
        assert info(handle)["timeout"] == {"fixed_ms": 3000}  # unchanged
        with pytest.raises(ValueError) as raised:
            info(function)
        assert str(raised.value) == expected
        return
    assert handle.timeout(seconds) is handle
    want = None if expected is None else {"fixed_ms": expected}
    assert info(handle)["timeout"] == want
    assert info(function)["timeout"] == want


def test_timeout_refuses_non_numbers():
    with pytest.raises(TypeError):
        FinishTool().timeout("5")


def test_a_marked_function_becomes_a_tool():
    def lookup(city):
        return city

    marked(lookup, description="  Look a city up.\n", concurrent=True,
           schema={"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})
    got = info(lookup)
    assert got["name"] == "lookup" and got["description"] == "Look a city up."
    assert got["concurrent"] is True and got["timeout"] is None
    assert got["schema"]["required"] == ["city"]
    lookup._taskmill_timeout = "2.5"  # text is not a number of seconds
    with pytest.raises(TypeError):
        info(lookup)


class Seconds:
    def __float__(self):
        return 4.0


def test_timeout_attribute_takes_anything_with_float():
    assert info(marked(lambda: None, name="g", timeout=Seconds()))["timeout"] == {"fixed_ms": 4000}


BAD_MARKS = [
    # attribute changed (None: deleted), exception type
    ("name", None, AttributeError),
    ("description", None, AttributeError),
    ("concurrent", None, AttributeError),
    ("schema", None, AttributeError),
    ("name", 3, TypeError),
    ("description", b"x", TypeError),
    ("concurrent", 1, TypeError),
    ("schema", {"type": b"object"}, ValueError),
    ("schema", {1: "object"}, ValueError),
]


@pytest.mark.parametrize("attribute,value,error", BAD_MARKS)
def test_bad_marks_raise_and_register_nothing(attribute, value, error):
    fn = marked(lambda: None, name="bad")
    if value is None:
        delattr(fn, "_taskmill_" + attribute)
    else:
        setattr(fn, "_taskmill_" + attribute, value)
    with pytest.raises(error):
        Agent().tool(fn)


def test_a_schema_that_does_not_compile_names_the_tool():
    bad = {"type": "object", "properties": {"n": {"type": "integer", "minimum": "zero"}}}
    with pytest.raises(RuntimeError) as compiled:
        Schema(bad)
    with pytest.raises(ValueError) as raised:
        Agent().tool(marked(lambda: None, name="counter", schema=bad))
    assert str(raised.value) == f"tool `counter` declares a schema that does not compile: {compiled.value}"


# -- calls ----------------------------------------------------------------------------


def outcomes_tools():
    """Python tools covering each kind of return value and failure."""

    def returns_none():
        return None

    def returns_dict():
        return {"b": 1, "a": [1, 2]}

    def returns_number():
        return 5

    def returns_text(word, times=1):
        return " ".join([word] * times)

    async def returns_later(word):
        await asyncio.sleep(0)
        return word.upper()

    def returns_coroutine():
        return returns_later(word="coro")

    def raises_key_error():
        return {}["missing"]

    def raises_value_error():
        raise ValueError("bad path")

    def returns_wrong_event():
        return Event.task_started()

    def returns_failure():
        return Event.tool_call_failed("it did not work")

    def returns_bytes():
        return b"raw"

    word = {"type": "object", "properties": {"word": {"type": "string"}, "times": {"type": "integer"}},
            "required": ["word"]}
    tools = [marked(f) for f in (returns_none, returns_dict, returns_number, returns_coroutine, raises_key_error,
                                 raises_value_error, returns_wrong_event, returns_failure, returns_bytes)]
    tools += [marked(returns_text, schema=word), marked(returns_later, schema=word)]
    return tools


CALLS = [
    # call id, tool, arguments, (tool result text, is_error)
    ("c1", "returns_none", {}, ("(returns_none completed with no output)", False)),
    ("c2", "returns_dict", {}, ('{"a":[1,2],"b":1}', False)),
    ("c3", "returns_number", {}, ("5", False)),
    ("c4", "returns_text", {"word": "hi", "times": "2"}, ("hi hi", False)),  # "2" repaired to 2
    ("c5", "returns_later", {"word": "async"}, ("ASYNC", False)),
    ("c6", "returns_coroutine", {}, ("CORO", False)),
    ("c7", "raises_key_error", {}, ("KeyError: 'missing'", True)),
    ("c8", "raises_value_error", {}, ("ValueError: bad path", True)),
    ("c9", "returns_wrong_event", {},
     ("tool `returns_wrong_event` returned an invalid event; expected tool_call_finished with string output "
      "or tool_call_failed with string message", True)),
    ("c10", "returns_failure", {}, ("it did not work", True)),
    ("c11", "returns_bytes", {}, (None, True)),
]


async def test_python_tools_outputs_and_failures(fake_provider, tmp_path):
    fake_provider.script(
        Reply.anthropic(tool_calls=[(cid, name, args) for cid, name, args, _ in CALLS], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(agent_for(fake_provider).tools(outcomes_tools()))
    mill.add_task("use every tool")
    await mill.finish()
    offered = [t["name"] for t in fake_provider.requests[0].json()["tools"]]
    assert offered[-1] == "finish" and len(offered) == 12
    results = tool_results(fake_provider.requests[1])
    for cid, name, _, (text, is_error) in CALLS:
        got_text, got_error = results[cid]
        assert got_error == is_error, name
        if text is not None:
            assert got_text == text, name
    assert results["c11"][0].startswith("ValueError: ")
    failed = {e.get_data()["call_id"]: e.get_data() for e in mill.find_events("event.name = tool_call_failed")}
    assert failed["c7"]["kind"] == "execution_failed" and failed["c7"]["tool_name"] == "raises_key_error"
    assert set(failed) == {"c7", "c8", "c9", "c10", "c11"}


async def test_tools_registers_all_or_nothing_and_the_last_name_wins(fake_provider, tmp_path):
    def first():
        return "first"

    def second():
        return "second"

    agent = agent_for(fake_provider)
    with pytest.raises(TypeError):
        agent.tools([marked(first, name="one"), "not a tool"])
    agent.tools([marked(first, name="shared"), TaskTool()]).tool(marked(second, name="shared"))
    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "shared", {})], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(agent)
    mill.add_task("x")
    await mill.finish()
    assert [t["name"] for t in fake_provider.requests[0].json()["tools"]] == ["task", "shared", "finish"]
    assert tool_results(fake_provider.requests[1])["c1"] == ("second", False)


async def test_a_timed_out_tool_is_abandoned_not_killed(fake_provider, tmp_path):
    release = threading.Event()
    ended = threading.Event()

    def slow():
        release.wait(10)
        ended.set()
        return "too late"

    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "slow", {})], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(agent_for(fake_provider).tool(marked(slow, timeout=0.2)))
    mill.add_task("x")
    assert await mill.finish() == [{}]
    assert tool_results(fake_provider.requests[1])["c1"] == ("Tool `slow` timed out after 200ms.", True)
    assert not ended.is_set()  # still running on its thread
    release.set()
    assert await asyncio.to_thread(ended.wait, 10)


async def test_abandoned_python_calls_do_not_starve_later_calls(fake_provider, tmp_path):
    # More abandoned calls than the blocking pool has threads: built-in tools and later
    # Python calls still run, because abandoned ones hold only threads of their own.
    release = threading.Event()

    def stuck():
        release.wait(60)
        return "too late"

    def quick():
        return "quick"

    (tmp_path / "notes.txt").write_text("needle\n")
    calls = [(f"s{i}", "stuck", {}) for i in range(70)]
    calls += [("g", "grep", {"pattern": "needle", "path": "notes.txt"}), ("q", "quick", {})]
    fake_provider.script(
        Reply.anthropic(tool_calls=calls, stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.set_policy(Policy(max_schema_retries=1000))  # 70 failed calls are no reason to stop
    agent = agent_for(fake_provider).dir(str(tmp_path)).tools(
        [marked(stuck, timeout=0.02), marked(quick), GrepTool()])
    mill.add_agent(agent)
    mill.add_task("x")
    try:
        assert await asyncio.wait_for(mill.finish(), 120) == [{}]
    finally:
        release.set()
    results = tool_results(fake_provider.requests[1])
    assert results["s69"] == ("Tool `stuck` timed out after 20ms.", True)
    assert results["g"] == ('{"filenames":["notes.txt"],"mode":"files_with_matches","numFiles":1}', False)
    assert results["q"] == ("quick", False)


async def test_a_reply_of_more_concurrent_calls_than_pool_threads_runs_them_all(fake_provider,
                                                                                  tmp_path):
    # 300 concurrent grep calls in one answer, many more than the shared pool has threads: the
    # calls are waited on by threads of the dispatch's own, so their handlers always find a
    # pool thread (waiting on pool threads, the calls once took them all and hung).
    (tmp_path / "notes.txt").write_text("needle\n")
    calls = [(f"g{i}", "grep", {"pattern": "needle", "path": "notes.txt"}) for i in range(300)]
    fake_provider.script(
        Reply.anthropic(tool_calls=calls, stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(agent_for(fake_provider).dir(str(tmp_path)).tool(GrepTool()))
    mill.add_task("x")
    assert await asyncio.wait_for(mill.finish(), 120) == [{}]
    results = tool_results(fake_provider.requests[1])
    assert len(results) == 300 and all(not failed for _, failed in results.values())


async def test_concurrent_python_tools_run_together(fake_provider, tmp_path):
    # Each call waits for the other at a barrier: only calls that run at the same time pass.
    barrier = threading.Barrier(2, timeout=10)

    def meet():
        barrier.wait()
        return "met"

    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "meet", {}), ("c2", "meet", {})], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(agent_for(fake_provider).tool(marked(meet, concurrent=True)))
    mill.add_task("x")
    await mill.finish()
    assert tool_results(fake_provider.requests[1]) == {"c1": ("met", False), "c2": ("met", False)}


EXIT_PROGRAM = '''
import asyncio, time
from taskmill import Agent, Anthropic, Mill

def slow():
    time.sleep(0.3)
    return "late"

slow._taskmill_tool = True
slow._taskmill_name = "slow"
slow._taskmill_description = "Slow."
slow._taskmill_concurrent = False
slow._taskmill_schema = {"type": "object"}
slow._taskmill_timeout = 0.05

class SlowToDie:
    def __del__(self):
        time.sleep(1.0)  # the interpreter is finalising meanwhile, with the GIL released

async def main():
    mill = Mill(".taskmill")
    mill.on_event(lambda m, e: None)
    mill.add_agent(Agent().provider(Anthropic("test-key", base_url=URL)).model("claude-test").tool(slow))
    mill.add_task("x")
    print(await mill.finish())

asyncio.run(main())
holder = SlowToDie()
'''


def test_an_abandoned_tool_still_running_at_exit_does_not_crash_the_interpreter(fake_provider, tmp_path):
    # The tool outlives its timeout and the run, and wakes while the interpreter finalises.
    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "slow", {})], stop_reason="tool_use"),
        Reply.anthropic(text="done", stop_reason="end_turn"),
    )
    env = dict(os.environ, PYTHONPATH=os.path.abspath(Path(_taskmill.__file__).parent))
    run = subprocess.run([sys.executable, "-c", f"URL = {fake_provider.url!r}\n" + EXIT_PROGRAM], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "['done']\n"), run.stderr
