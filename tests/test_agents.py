"""Agents end to end against the fake provider server, over real HTTP."""

import asyncio
import json
import threading

import pytest

from taskmill import Agent, Anthropic, Event, Mill, Model, OpenAi, Policy, Schema, Task
from taskmill import Reply as MillReply
from tests.fakes.provider_server import Reply


def quiet(mill):
    mill.on_event(lambda m, e: None)
    return mill


def agent_for(fake, **kw):
    return Agent().provider(Anthropic("test-key", base_url=fake.url)).model("claude-test")


async def test_plain_text_answer_finishes_the_task(fake_provider, tmp_path):
    fake_provider.script(Reply.anthropic(text="Done.", stop_reason="end_turn"))
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task("say done")
    assert await mill.finish() == ["Done."]
    assert mill.get_finish_reason() == "drained"
    [request] = fake_provider.requests
    body = request.json()
    assert request.path == "/v1/messages"
    assert request.header("x-api-key") == "test-key"
    assert body["model"] == "claude-test"
    assert body["messages"][0]["content"][0]["text"] == "say done"
    task = mill.get_task("t-1")
    assert task.is_finished() and task.get_assignee() == "agent-%s" % task.get_assignee().split("-")[-1]
    assert [r.get_author() for r in task.get_replies()] == ["system", "user", "assistant"]


async def test_finish_tool_with_schema_and_events(fake_provider, tmp_path):
    schema = Schema({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]})
    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "finish", {"n": "7"})], stop_reason="tool_use"),
    )
    mill = Mill(str(tmp_path / "m"))
    names = []
    mill.on_event(lambda m, e: names.append(e.get_name()))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task(Task("count", schema=schema))
    assert await mill.finish() == [{"n": 7}]
    assert names.index("tool_call_started") < names.index("task_finished") < names.index("run_finished")
    repaired = mill.find_events("event.name = tool_call_repaired")
    assert [e.get_data()["kind"] for e in repaired] == ["value_mistyped"]
    tools = [t["name"] for t in fake_provider.requests[0].json()["tools"]]
    assert tools == ["finish"]


async def test_rejected_result_gets_a_corrective_then_succeeds(fake_provider, tmp_path):
    schema = Schema({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]})
    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "finish", {"m": 1})], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("c2", "finish", {"n": 2})], stop_reason="tool_use"),
    )
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task(Task("count", schema=schema))
    assert await mill.finish() == [{"n": 2}]
    second = fake_provider.requests[1].json()["messages"][-1]["content"][0]
    assert second["type"] == "tool_result" and second.get("is_error") is True
    assert [e.get_data()["kind"] for e in mill.find_events("event.name = schema_retried")] == ["schema_failed"]


async def test_retryable_errors_are_retried_then_succeed(fake_provider, tmp_path):
    fake_provider.script(
        Reply.error(503, "busy"),
        Reply.error(503, "busy"),
        Reply.anthropic(text="ok", stop_reason="end_turn"),
    )
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.set_policy(Policy(request_retry_delay=0.001))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task("x")
    assert await mill.finish() == ["ok"]
    names = [e.get_name() for e in mill.find_events("event.name IN (request_started, request_retried, request_finished)")]
    assert names == ["request_started", "request_retried", "request_retried", "request_finished"]
    assert [e.get_data()["attempt"] for e in mill.find_events("event.name = request_retried")] == [1, 2]


async def test_a_request_that_cannot_succeed_fails_the_task(fake_provider, tmp_path):
    fake_provider.script(Reply.error(401, "bad key"))
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task("x")
    assert await mill.finish() == []
    task = mill.get_task("t-1")
    assert task.is_failed()
    [error] = task.get_errors()
    assert error.get_data()["kind"] == "authentication_failed"
    assert error.get_data()["message"] == "Authentication failed: bad key"


async def test_text_without_a_tool_call_gets_correctives_until_the_budget_ends(fake_provider, tmp_path):
    schema = Schema({"type": "object"})
    for _ in range(3):
        fake_provider.script(Reply.anthropic(text="thinking aloud", stop_reason="end_turn"))
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.set_policy(Policy(max_schema_retries=3))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task(Task("x", schema=schema))
    assert await mill.finish() == []
    assert mill.get_task("t-1").is_failed()
    assert len(mill.find_events("event.name = schema_retried")) == 2
    [violation] = mill.find_events("event.name = policy_violated")
    assert violation.get_data() == {"limit": 3, "policy": "max_schema_retries"}


async def test_many_agents_share_the_work_without_double_claims(fake_provider, tmp_path):
    for i in range(12):
        fake_provider.script(Reply.anthropic(text=f"r{i}", stop_reason="end_turn"))
    mill = quiet(Mill(str(tmp_path / "m")))
    for _ in range(4):
        mill.add_agent(agent_for(fake_provider))
    for i in range(12):
        mill.add_task(f"task {i}")
    results = await mill.finish()
    assert sorted(results) == sorted(f"r{i}" for i in range(12))
    started = mill.find_events("event.name = task_started")
    assert sorted(e.get_task_id() for e in started) == sorted(f"t-{i}" for i in range(1, 13))


async def test_finish_without_tasks_drains_at_once(tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    assert await mill.finish() == []
    assert mill.get_finish_reason() == "drained"


def test_finish_needs_a_running_loop(tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    with pytest.raises(RuntimeError):
        mill.finish()


async def test_async_handlers_run_on_the_loop_one_at_a_time(fake_provider, tmp_path):
    fake_provider.script(Reply.anthropic(text="a", stop_reason="end_turn"))
    mill = Mill(str(tmp_path / "m"))
    loop = asyncio.get_running_loop()
    seen = []

    async def on_result(m, task, result):
        assert asyncio.get_running_loop() is loop
        seen.append((task.get_id(), result))

    async def broken(m, event):
        raise ValueError("handler broke")

    mill.on_result_async(on_result)
    mill.on_event_async(broken)
    mill.add_agent(agent_for(fake_provider))
    mill.add_task("x")
    assert await mill.finish() == ["a"]
    assert seen == [("t-1", "a")]


async def test_cancelling_the_wait_leaves_the_run_going(fake_provider, tmp_path):
    fake_provider.script(Reply.anthropic(text="late", stop_reason="end_turn", delay=0.3))
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task("x")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(mill.finish(), 0.05)
    assert await mill.finish() == ["late"]


async def test_agent_methods_bind_first(fake_provider, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # an agent's own Mill lives in ./.taskmill
    agent = Agent()
    with pytest.raises(RuntimeError, match="^provider not set: use Agent.from_env"):
        agent.start()
    agent.provider(OpenAi("k", base_url=fake_provider.url))
    with pytest.raises(RuntimeError, match="^model not set: use Agent.from_env"):
        agent.start()
    fake_provider.script(Reply.openai(text="hi", finish_reason="stop"))
    agent.model(Model("gpt-test").reasoning_effort("LOW"))
    assert agent.add_task("greet") == "t-1"
    assert await agent.finish() == ["hi"]
    assert fake_provider.requests[0].path == "/v1/chat/completions"
    assert (tmp_path / ".taskmill" / "tasks" / "t-1" / "result.json").read_text() == '"hi"'


def test_model_and_provider_arguments():
    m = Model("gpt-test").reasoning_effort("HIGH").context_window(1000)
    assert (m.get_reasoning_effort(), m.get_context_window(), m.get_name()) == ("high", 1000, "gpt-test")
    with pytest.raises(ValueError, match='^unknown reasoning effort "max": use off, low, medium, or high$'):
        Model("x").reasoning_effort("max")
    with pytest.raises(ValueError):
        Anthropic("k", timeout=-1)
    a = Agent()
    assert a.role("  You review code.\n") is a


async def test_event_query_with_no_match_returns_at_once_without_a_run(tmp_path):
    mill = Mill(str(tmp_path / "m"))
    names = []
    mill.on_event(lambda m, e: names.append(e.get_name()))
    mill.add_task("x")
    assert await mill.finish_tasks("event.name = never_happens") == []
    assert "run_started" not in names


async def test_finish_task_of_a_failed_task_is_none_and_cancel_ends_the_run(fake_provider, tmp_path):
    fake_provider.script(Reply.error(403, "no"))
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(agent_for(fake_provider))
    mill.add_task("x")
    assert await mill.finish_task("t-1") is None
    assert mill.get_task("t-1").is_failed()

    fake_provider.script(Reply.stall())
    mill.add_task("y")
    mill.start()
    fake_provider.wait_for_requests(2)
    mill.cancel()
    assert await mill.finish() == []
    assert mill.get_finish_reason() == "cancelled"
    assert mill.get_task("t-2").is_in_progress()


async def test_interactive_agent_waits_for_its_user(fake_provider, tmp_path):
    fake_provider.script(
        Reply.anthropic(text="Which file?", stop_reason="end_turn"),
        Reply.anthropic(text="Done with a.txt", stop_reason="end_turn"),
    )
    mill = quiet(Mill(str(tmp_path / "m")))
    agent = agent_for(fake_provider).interactive()
    mill.add_agent(agent)
    mill.add_task("edit a file")
    assert await mill.finish_task("t-1") is None
    task = mill.get_task("t-1")
    assert task.is_in_progress()
    assert not any(e.get_name() == "schema_retried" for e in mill.find_events(lambda e: True))
    mill.add_reply("t-1", "a.txt")
    second = fake_provider.wait_for_requests(2)[1].json()["messages"]
    assert [m["role"] for m in second] == ["user", "assistant", "user"]
    assert second[-1]["content"][0]["text"] == "a.txt"
    mill.set_task_finished("t-1", "closed by host")
    assert await mill.finish() == ["closed by host"]


TURN_EVENTS = ("turn_started", "request_started", "request_finished")


def answer_from_the_handler(take_up, answers):
    """A handler that answers each of the agent's questions from inside the event that
    stores it, before the agent looks at the task again (the latest a reply can come that
    way), and closes the task after `answers` of them."""
    def on_event(mill, event):
        if event.get_name() != "request_finished":
            return
        if len(mill.find_events("event.name = request_finished")) < answers:
            take_up(mill)
        else:
            mill.set_task_finished("t-1", "closed by host")
    return on_event


def reply(mill):
    mill.add_reply("t-1", "and then?")


def edit_in_a_reply(mill):
    mill.edit_replies("t-1", lambda replies: replies + [MillReply.user_text("and then?")])


@pytest.mark.parametrize("take_up, max_turns, expected", [
    (reply, None, list(TURN_EVENTS) * 3),
    (edit_in_a_reply, None, list(TURN_EVENTS) * 3),
    # The reply's turn counts toward the limit, which stops it before its request.
    (reply, 2, list(TURN_EVENTS) + ["turn_started"]),
], ids=["add_reply", "edit_replies", "max_turns"])
async def test_every_take_up_of_an_interactive_task_is_a_turn(fake_provider, tmp_path, take_up,
                                                              max_turns, expected):
    fake_provider.script(*[Reply.anthropic(text=f"question {i}", stop_reason="end_turn")
                           for i in range(3)])
    mill = Mill(str(tmp_path / "m")).on_event(answer_from_the_handler(take_up, 3))
    mill.set_policy(Policy(max_turns=max_turns))
    mill.add_agent(agent_for(fake_provider).interactive())
    mill.add_task("edit a file")
    await mill.finish()
    names = [e.get_name() for e in mill.find_events(lambda e: e.get_name() in TURN_EVENTS)]
    assert names == expected
    assert len(fake_provider.requests) == expected.count("request_started")
    reason = "drained" if max_turns is None else "policy_violated(turns)"
    assert mill.get_finish_reason() == reason


async def test_a_task_waits_on_its_user_only_once_the_turn_has_ended(fake_provider, tmp_path):
    """The host's usual loop: await the question, answer it, await the next. A waiter comes
    back only after the answer's events and their handlers, so the host's reply always
    starts a turn of its own."""
    fake_provider.script(
        Reply.anthropic(text="Which file?", stop_reason="end_turn"),
        Reply.anthropic(text="Which line?", stop_reason="end_turn"),
    )
    seen = []

    def slow_handler(mill, event):
        if event.get_name() in TURN_EVENTS:
            # Holds each announcement open: a waiter that did not wait for the turn's end
            # would come back meanwhile.
            threading.Event().wait(0.2)
            seen.append(event.get_name())

    mill = Mill(str(tmp_path / "m")).on_event(slow_handler)
    mill.add_agent(agent_for(fake_provider).interactive())
    mill.add_task("edit a file")
    assert await mill.finish_task("t-1") is None
    assert seen == list(TURN_EVENTS)
    mill.add_reply("t-1", "a.txt")
    assert await mill.finish_task("t-1") is None
    assert seen == list(TURN_EVENTS) * 2
    mill.set_task_finished("t-1", "closed by host")
    assert await mill.finish() == ["closed by host"]


async def test_a_task_resumed_after_reopening_starts_a_turn(fake_provider, tmp_path):
    fake_provider.script(
        Reply.anthropic(text="Which file?", stop_reason="end_turn"),
        Reply.anthropic(text="Done with a.txt", stop_reason="end_turn"),
    )
    agent = agent_for(fake_provider).interactive()
    first = quiet(Mill(str(tmp_path / "m")))
    first.add_agent(agent)
    first.add_task("edit a file")
    assert await first.finish_task("t-1") is None
    first.close()

    # The same agent (its id is kept) takes the task up again in a new Mill on the directory.
    reopened = Mill(str(tmp_path / "m")).on_event(answer_from_the_handler(reply, 2))
    reopened.add_reply("t-1", "a.txt")
    reopened.add_agent(agent)
    await reopened.finish()
    names = [e.get_name() for e in reopened.find_events(lambda e: e.get_name() in TURN_EVENTS)]
    assert names == list(TURN_EVENTS) * 2


async def test_provider_verify(fake_provider):
    provider = Anthropic("k", base_url=fake_provider.url)
    fake_provider.script(Reply.anthropic(text="pong", stop_reason="end_turn"), Reply.error(404, "no such model"))
    assert await provider.verify("claude-test") is None
    with pytest.raises(RuntimeError, match=r"^Model not found: no such model \(POST http://.*/v1/messages answered 404\)$"):
        await provider.verify("claude-missing")
    assert fake_provider.requests[0].json()["messages"][0]["content"][0]["text"] == "ping"


async def test_an_agent_keeps_its_own_mill_between_runs(fake_provider, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fake_provider.script(Reply.anthropic(text="one", stop_reason="end_turn"),
                         Reply.anthropic(text="two", stop_reason="end_turn"))
    agent = agent_for(fake_provider)
    agent.add_task("first")
    assert await agent.finish() == ["one"]
    agent.add_task("second")
    assert await agent.finish() == ["one", "two"]
