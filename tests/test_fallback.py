"""Fallback models: several agents at once against a primary fake provider that fails in
the scripted way, with an OpenAI-speaking fake as the fallback, over real HTTP."""

from decimal import Decimal

import pytest

from taskmill import Agent, Mill, Policy
from taskmill._pricing import genai_price
from tests.fakes.provider_server import FakeProvider

AGENTS = 3


@pytest.fixture
def backup():
    with FakeProvider(default="from the fallback") as fake:
        yield fake


# (primary's answer, whether a fallback takes the request, the error kind, requests the
# primary got for each: its retries first, when the kind is retried).
@pytest.mark.parametrize("status, message, falls_back, kind, tries", [
    (503, "busy", True, "status_unclassified", 2),
    (529, "overloaded", True, "rate_limited", 2),
    (429, "slow down", True, "rate_limited", 2),
    (0, "", True, "connection_failed", 2),
    (501, "not implemented", True, "status_unclassified", 1),
    (401, "bad key", False, "authentication_failed", 1),
    (403, "no access", False, "permission_denied", 1),
    (400, "prompt is too long: 250000 tokens > 200000 maximum", False, None, None),
])
async def test_a_failing_primary_falls_back_only_when_another_provider_may_answer(
        fake_provider, backup, tmp_path, status, message, falls_back, kind, tries):
    fake_provider.outage(status, message)
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    mill.set_policy(Policy(max_request_retries=1, request_retry_delay=0.01))
    for _ in range(AGENTS):
        mill.add_agent(Agent().provider(fake_provider.provider("anthropic"))
                       .model("claude-sonnet-4-5").fallback(backup.provider("openai"), "gpt-4o"))
    for i in range(AGENTS):
        mill.add_task(f"task {i}")
    results = await mill.finish()

    fell = mill.find_events("event.name = request_fell_back")
    finished = [e.get_data() for e in mill.find_events("event.name = request_finished")]
    if falls_back:
        assert results == ["from the fallback"] * AGENTS
        assert len(fake_provider.requests) == tries * AGENTS
        assert [(e.get_data()["model"], e.get_data()["fallback_model"], e.get_data()["kind"])
                for e in fell] == [("claude-sonnet-4-5", "gpt-4o", kind)] * AGENTS
        # Which model answered, priced as the fallback's provider prices it.
        for data in finished:
            assert data["model"] == "gpt-4o" and data["fallback"] == "gpt-4o"
            u = data["usage"]
            price = genai_price("openai", "gpt-4o", u["input_tokens"], u["output_tokens"])
            assert Decimal(data["cost"]) == Decimal(price)
        assert [r.json()["model"] for r in backup.requests] == ["gpt-4o"] * AGENTS
    else:
        assert results == [] and fell == [] and finished == [] and backup.requests == []
        if kind is None:
            # A conversation too long for the model is compacted, never passed on (here the
            # summary request overflows too, and the task stops there).
            assert len(mill.find_events("event.name = compaction_failed")) == AGENTS
            return
        failed = [e.get_data() for e in mill.find_events("event.name = request_failed")]
        assert [(d["model"], d["kind"]) for d in failed] == [("claude-sonnet-4-5", kind)] * AGENTS


async def test_fallbacks_are_tried_in_order_and_the_last_failure_fails_the_task(
        fake_provider, backup, tmp_path):
    # The primary and the first fallback are both down; the second answers. The next request
    # starts on the primary again, which has recovered.
    with FakeProvider() as second:
        fake_provider.outage(503, "primary down")
        backup.outage(0)
        second.reply("second answered")
        mill = Mill(str(tmp_path / "m"))
        mill.on_event(lambda m, e: None)
        mill.set_policy(Policy(max_request_retries=0))
        agent = (Agent().provider(fake_provider.provider()).model("a")
                 .fallback(backup.provider(), "b").fallback(second.provider(), "c"))
        mill.add_agent(agent)
        mill.add_task("one")
        assert await mill.finish() == ["second answered"]
        fell = [(e.get_data()["model"], e.get_data()["fallback_model"])
                for e in mill.find_events("event.name = request_fell_back")]
        assert fell == [("a", "b"), ("b", "c")]

        fake_provider.restore()
        fake_provider.reply("primary again")
        mill.add_task("two")
        assert await mill.finish() == ["second answered", "primary again"]
        assert "fallback" not in mill.find_events("event.name = request_finished")[-1].get_data()

        # Every one of them down: the last error fails the task, naming the last model.
        fake_provider.outage(503)
        second.outage(503, "also down")
        mill.add_task("three")
        await mill.finish()
        [failed] = mill.find_events("event.name = request_failed")
        assert (failed.get_data()["model"], failed.get_data()["message"]) == \
            ("c", "HTTP error (status 503): {\"type\": \"error\", \"error\": {\"type\": \"api_error\", "
                  "\"message\": \"also down\"}} (retryable: true)")
