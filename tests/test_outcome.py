"""What a caller learns about a run: outcomes with failure reasons, usage and cost per task
(kept on reopen), the cost limit, the warnings that save hours, and the progress view."""

from __future__ import annotations

import asyncio
import io
import json
import sys
from decimal import Decimal

import pytest

import taskmill
from taskmill import Agent, Event, Mill, Policy, Schema, Task
from taskmill._pricing import genai_price
from taskmill.testing import FakeProvider, Reply, streams

LEGS = Schema({"type": "object", "properties": {"legs": {"type": "integer"}},
               "required": ["legs"]})
PRICED = "claude-sonnet-4-20250514"  # in the genai-prices table


@pytest.fixture
def fake():
    with FakeProvider() as server:
        yield server


def quiet(mill: Mill) -> Mill:
    return mill.on_event(lambda m, e: None)


async def test_outcome_gives_each_task_its_status_and_the_reason_it_failed(fake, tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.set_policy(Policy(max_request_retries=0, max_schema_retries=2))
    mill.add_agent(fake.agent(model=PRICED))
    fake.reply("Paris.")
    fake.reply_error(401, "invalid x-api-key")
    fake.reply("no idea").reply("still no idea")  # a schema the model never meets
    ok = mill.add_task("Capital of France?")
    key = mill.add_task("Anything")
    schema = mill.add_task(Task("Legs of a spider?", schema=LEGS))

    outcome = await taskmill.run(mill)

    assert outcome.reason == "drained" and outcome.results == ["Paris."]
    assert [(t.id, t.status) for t in outcome.tasks] == [
        (ok, "finished"), (key, "failed"), (schema, "failed")]
    assert outcome[ok].reason is None and outcome[ok].ok
    assert outcome[key].reason.startswith("request failed (authentication_failed)")
    assert "invalid x-api-key" in outcome[key].reason
    assert outcome[key].errors == (outcome[key].reason,)
    assert outcome[schema].reason.startswith("max_schema_retries limit exceeded: 2")
    assert "the last reply was refused" in outcome[schema].reason
    with pytest.raises(taskmill.RunFailed) as raised:
        outcome.raise_for_failures()
    message = str(raised.value)
    assert message.splitlines()[0] == "2 of 3 tasks did not finish (run: drained):"
    assert f"  {key} failed: request failed (authentication_failed)" in message
    assert f"  {schema} failed: max_schema_retries limit exceeded: 2" in message
    assert raised.value.outcome is outcome and isinstance(raised.value, RuntimeError)


async def test_raise_on_failure_and_unfinished_tasks_when_a_limit_ends_the_run(fake, tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    # The second turn starts, and the limit stops it before its request.
    mill.set_policy(Policy(max_turns=2))
    mill.add_agent(fake.agent())
    fake.reply("one")
    mill.add_task("first")
    started = mill.add_task("second")
    waiting = mill.add_task("third")
    with pytest.raises(taskmill.RunFailed) as raised:
        await taskmill.run(mill, raise_on_failure=True)
    assert f"{started} in_progress: the run ended (policy_violated(turns))" in str(raised.value)
    assert f"{waiting} todo: the run ended (policy_violated(turns))" in str(raised.value)
    outcome = taskmill.outcome(mill)
    assert [t.id for t in outcome.unfinished] == [started, waiting] and not outcome.failed
    assert outcome.results == ["one"]


async def test_usage_per_task_with_cache_tokens_and_cost_is_kept_on_reopen(fake, tmp_path):
    directory = str(tmp_path / "m")
    mill = quiet(Mill(directory))
    mill.add_agent(fake.agent(model=PRICED))
    events = streams.anthropic_events(text="Cached.", model=PRICED, input_tokens=100,
                                      output_tokens=7)
    events[0]["message"]["usage"].update(cache_read_input_tokens=1000,
                                         cache_creation_input_tokens=50)
    fake.script(Reply.anthropic(events))
    fake.reply("Plain.", input_tokens=30, output_tokens=3)
    cached = mill.add_task("one")
    plain = mill.add_task("two")
    await mill.finish()
    mill.close()

    reopened = Mill(directory)
    usage = taskmill.usage(reopened)
    # Input counts the cached tokens too, as the OpenAI protocol does.
    assert (usage[cached].input_tokens, usage[cached].cache_read_tokens,
            usage[cached].cache_write_tokens, usage[cached].output_tokens) == (1150, 1000, 50, 7)
    assert (usage[plain].input_tokens, usage[plain].cache_read_tokens, usage[plain].requests) == (30, 0, 1)
    assert usage[cached].models == (PRICED,)
    assert usage[cached].duration is not None and usage[cached].duration >= 0
    # Priced by the genai-prices table `import taskmill` installs, cache tokens included:
    # cached reads are cheaper than fresh input, so the same tokens uncached cost more.
    assert usage[cached].cost == Decimal(genai_price("anthropic", PRICED, 1150, 7, 1000, 50))
    assert Decimal(0) < usage[cached].cost < Decimal(genai_price("anthropic", PRICED, 1150, 7))
    total = taskmill.outcome(reopened).usage
    assert total.input_tokens == 1180 and total.cost == usage[cached].cost + usage[plain].cost


@pytest.fixture
def price_list():
    """A price source of the test's own, restored afterwards: per million tokens $3 of
    fresh input, $0.30 of cache reads, $3.75 of cache writes and $15 of output. It records
    what it is asked."""
    asked = []

    def source(provider, model, input_tokens, output_tokens, cache_read, cache_write):
        asked.append((provider, model, input_tokens, output_tokens, cache_read, cache_write))
        fresh = input_tokens - cache_read - cache_write
        micro = (fresh * 3 + cache_read * Decimal("0.3") + cache_write * Decimal("3.75")
                 + output_tokens * 15)
        return str(micro / 1_000_000)

    previous = taskmill.set_price_source(source)
    yield asked
    taskmill.set_price_source(previous)


async def test_a_request_is_priced_where_it_ends_and_every_view_reads_that_cost(
        fake, price_list, tmp_path):
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from taskmill.report import write_report
    from taskmill.telemetry import trace_log
    from tests.test_cli import taskmill as command

    directory = tmp_path / "m"
    mill = quiet(Mill(str(directory)))
    mill.add_agent(fake.agent(model="house-model"))
    events = streams.anthropic_events(text="Cached.", model="house-model", input_tokens=100,
                                      output_tokens=7)
    events[0]["message"]["usage"].update(cache_read_input_tokens=1000,
                                         cache_creation_input_tokens=50)
    fake.script(Reply.anthropic(events))
    fake.reply("Plain.", input_tokens=30, output_tokens=3)
    cached = mill.add_task("one")
    plain = mill.add_task("two")
    await mill.finish()

    # Asked once per request, with the cached tokens inside the input count.
    assert price_list == [("anthropic", "house-model", 1150, 7, 1000, 50),
                          ("anthropic", "house-model", 30, 3, 0, 0)]
    finished = mill.find_events("event.name = request_finished")
    assert [e.get_data()["cost"] for e in finished] == ["0.0008925", "0.000135"]
    # From here on nothing can price again: every figure below comes from the events.
    taskmill.set_price_source(None)
    assert mill.get_cost() == Decimal("0.0010275")
    usage = taskmill.usage(mill)
    assert (usage[cached].cost, usage[plain].cost) == (Decimal("0.0008925"), Decimal("0.000135"))
    assert taskmill.outcome(mill).usage.cost == Decimal("0.0010275")
    mill.close()
    with Mill.open_readonly(str(directory)) as replayed:
        assert replayed.get_cost() == Decimal("0.0010275")

    stats = json.loads(command("stats", str(directory), "--json").stdout)
    assert stats["cost"] == "0.0010275" and stats["models"]["house-model"]["cost"] == "0.0010275"
    assert "cost         $0.0010" in command("stats", str(directory)).stdout.splitlines()
    listed = command("tasks", str(directory), "--json").stdout
    rows = [json.loads(line) for line in listed.splitlines()]
    assert [r["cost"] for r in rows] == ["0.0008925", "0.000135"]

    write_report(directory, tmp_path / "r.html")
    page = (tmp_path / "r.html").read_text()
    assert '<div class="k">cost</div><div class="v">$0.0010</div>' in page
    assert "<td>$0.0009</td>" in page

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace_log(directory, provider)
    chats = sorted((s for s in exporter.get_finished_spans() if s.name.startswith("chat")),
                   key=lambda s: s.start_time)
    assert [s.attributes["taskmill.cost"] for s in chats] == [0.0008925, 0.000135]


async def test_a_failing_price_source_leaves_the_request_unpriced_and_says_why(
        fake, tmp_path, monkeypatch):
    answers = [None, Decimal("0.5"), 2, 1e-07, "-1", "a lot", [1], RuntimeError("no table")]
    expected = [None, "0.5", "2", "0.0000001", None, None, None, None]
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    seen = []

    def answering(*query):
        answer = answers[len(seen)]
        seen.append(query)
        if isinstance(answer, Exception):
            raise answer
        return answer

    previous = taskmill.set_price_source(answering)
    try:
        mill = quiet(Mill(str(tmp_path / "m")))
        mill.add_agent(fake.agent())
        for i in range(len(answers)):
            fake.reply(f"answer {i}")
            mill.add_task(f"task {i}")
        await mill.finish()
    finally:
        taskmill.set_price_source(previous)
    costs = [e.get_data().get("cost") for e in mill.find_events("event.name = request_finished")]
    assert costs == expected
    assert [(type(u.exc_value), str(u.exc_value)) for u in unraisable] == [
        (ValueError, "a price source returns a non-negative amount of US dollars, not '-1'"),
        (ValueError, "a price source returns a non-negative amount of US dollars, not 'a lot'"),
        (TypeError, "a price source returns a str, Decimal, int, float or None, not list"),
        (RuntimeError, "no table"),
    ]
    assert all(u.object is answering for u in unraisable)
    # Any unpriced request leaves the run's total unknown rather than short.
    assert mill.get_cost() is None and taskmill.outcome(mill).usage.cost is None


async def test_openai_cached_tokens_and_unknown_models_have_no_price(fake, tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(fake.agent("openai", model="a-model-nobody-prices"))
    chunks = streams.openai_chunks(text="Hi.", prompt_tokens=200, completion_tokens=4)
    chunks[-1]["usage"]["prompt_tokens_details"] = {"cached_tokens": 128}
    fake.script(Reply.openai(chunks))
    task = mill.add_task("hello")
    outcome = await taskmill.run(mill)
    used = outcome[task].usage
    assert (used.input_tokens, used.cache_read_tokens, used.output_tokens) == (200, 128, 4)
    assert used.cost is None and outcome.usage.cost is None


async def test_a_cost_limit_ends_the_run_like_a_token_limit(fake, tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(fake.agent(model=PRICED))
    fake.reply("one", input_tokens=100_000)  # 0.30 USD of input at this model's price
    fake.reply("two", delay=0.5)
    first = mill.add_task("first")
    second = mill.add_task("second")
    outcome = await taskmill.run(mill, max_cost=0.10)
    assert outcome.reason == "policy_violated(cost)"
    assert outcome[first].ok and not outcome[second].ok
    [violation] = mill.find_events("event.name = policy_violated")
    assert violation.get_data()["policy"] == "cost" and violation.get_data()["limit"] == 0.1
    with pytest.raises(ValueError, match="non-negative"):
        await taskmill.run(mill, max_cost=-1)
    previous = taskmill.set_price_source(None)
    try:
        with pytest.raises(ValueError, match="^max_cost needs a price source"):
            await taskmill.run(mill, max_cost=1)
    finally:
        taskmill.set_price_source(previous)


async def test_tasks_no_agent_can_claim_are_announced_by_label(fake, tmp_path, capfd):
    mill = Mill(str(tmp_path / "m"))
    mill.add_agent(fake.agent().label("writer"))
    typo = mill.add_task(Task("draft", label="wrtier"))
    mill.add_task(Task("unlabelled"))
    waiting = asyncio.ensure_future(mill.finish())
    for _ in range(200):  # announced after about a second; generous for a loaded machine
        events = mill.find_events("event.name = tasks_unclaimable")
        if len(events) == 2:
            break
        await asyncio.sleep(0.05)
    by_label = {e.get_data()["label"]: e.get_data() for e in events}
    assert by_label["wrtier"] == {"label": "wrtier", "task_ids": [typo], "served": ["writer"]}
    assert by_label[None]["task_ids"] == ["t-2"]
    assert Event.TASKS_UNCLAIMABLE == "tasks_unclaimable"
    mill.cancel()
    await waiting
    err = capfd.readouterr().err
    assert f'! run {typo} waits for an agent labelled "wrtier"; bound agents serve: "writer"' in err
    assert "! run t-2 waits for an agent without a label" in err
    reasons = {t.id: t.reason for t in taskmill.outcome(mill).tasks}
    assert reasons[typo] == "no agent serves its label 'wrtier'"


@pytest.mark.parametrize("method", ["on_event", "on_task", "on_result"])
def test_an_async_handler_is_refused_by_the_sync_registrations(method, tmp_path):
    async def handler(*args):
        pass

    mill = Mill(str(tmp_path / "m"))
    with pytest.raises(TypeError, match=f"register it with {method}_async"):
        getattr(mill, method)(handler)
    getattr(mill, method + "_async")(handler)  # the async form takes it
    getattr(mill, method)(lambda *args: None)


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


async def test_progress_view_draws_on_a_terminal_only(fake, tmp_path):
    mill = Mill(str(tmp_path / "m"))
    mill.add_agent(fake.agent(model=PRICED))
    fake.reply("a").reply_error(400, "bad request")
    mill.set_policy(Policy(max_request_retries=0))
    mill.add_task("one")
    mill.add_task("two")
    assert isinstance(taskmill.show_progress(mill, stream=io.StringIO()),
                      taskmill._progress._NoProgress)
    screen = Terminal()
    view = taskmill.show_progress(mill, stream=screen)
    await mill.finish()
    view.stop()
    drawn = screen.getvalue()
    assert "finished 1" in drawn and "failed 1" in drawn
    assert "agent-" in drawn and "request failed" in drawn and "$0.0" in drawn
