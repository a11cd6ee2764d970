"""Shared limits on the Mill: several agents at once against the fake provider, over real
HTTP. The budgets' arithmetic is tested in C++ (rate_limits_test.cc); here, what agents do."""

import pytest

from taskmill import Agent, Mill, Policy
from tests.fakes.provider_server import FakeProvider, Reply

AGENTS = 6


def mill_of_agents(tmp_path, provider, n=AGENTS, model="m"):
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    for _ in range(n):
        mill.add_agent(Agent().provider(provider).model(model))
    return mill


@pytest.mark.parametrize("limit_model, most", [
    ("m", 2),     # the agents' model
    (None, 2),    # every model on the endpoint
    ("other", AGENTS),  # another model's limit leaves these requests alone
])
async def test_concurrent_requests_are_shared_by_all_agents(tmp_path, limit_model, most):
    with FakeProvider() as fake:
        for i in range(AGENTS):
            fake.reply(f"r{i}", delay=0.3)
        provider = fake.provider()
        mill = mill_of_agents(tmp_path, provider)
        mill.limit(provider, limit_model, concurrent_requests=2)
        for i in range(AGENTS):
            mill.add_task(f"t{i}")
        assert len(await mill.finish()) == AGENTS
        if most < AGENTS:
            assert fake.most_in_flight == most
        else:
            assert fake.most_in_flight > 2


async def test_a_429_with_retry_after_pauses_every_agent_on_that_endpoint(tmp_path):
    # One agent's request is refused with retry-after 1; every request sent after that, by
    # any agent on the endpoint, waits the second out. Agents on another endpoint do not.
    with FakeProvider(default="here") as fake, FakeProvider(default="elsewhere") as other:
        fake.reply_error(429, "slow down", retry_after=1)
        mill = Mill(str(tmp_path / "m"))
        mill.on_event(lambda m, e: None)
        provider = fake.provider()
        mill.add_agent(Agent().provider(provider).model("m"))
        mill.add_task("refused first")
        mill.start()
        fake.wait_for_requests(1)
        for _ in range(3):
            mill.add_agent(Agent().provider(provider).model("m"))
            mill.add_agent(Agent().provider(other.provider()).model("m"))
        for i in range(6):
            mill.add_task(f"t{i}")
        assert len(await mill.finish()) == 7
        refused_at = fake.requests[0].received_at
        later = [r.received_at - refused_at for r in fake.requests[1:]]
        assert later and min(later) >= 0.95
        # The other endpoint's agents were not held: they were answered while it lasted.
        assert min(r.received_at for r in other.requests) < refused_at + min(later)


async def test_limit_arguments(tmp_path, fake_provider):
    mill = Mill(str(tmp_path / "m"))
    assert mill.limit(fake_provider.provider(), requests_per_minute=10) is mill
    with pytest.raises(ValueError, match="limit of 0"):
        mill.limit(fake_provider.provider(), "m", concurrent_requests=0)
    with pytest.raises(TypeError):
        mill.limit(fake_provider.provider(), "m", tokens_per_minute=-1)


async def test_summary_requests_of_a_compaction_wait_for_the_limits(tmp_path):
    # One request at a time on the endpoint: the summary one agent asks for while compacting
    # does not go out beside another agent's request.
    with FakeProvider(default="Done.") as fake:
        # A failed tool call makes a conversation worth summarising; then it overflows.
        fake.script(Reply.anthropic(tool_calls=[("c1", "no_such_tool", {})]),
                    Reply.wire("anthropic_http400_prompt_too_long.json"))
        fake.reply("A", delay=0.5).reply("B", delay=0.5)
        provider = fake.provider()
        mill = mill_of_agents(tmp_path, provider, n=2)
        mill.limit(provider, concurrent_requests=1)
        # The second task comes once the first agent is compacting, so that the other agent's
        # request and the summary request are due together.
        added = []

        def second_task(m, e):  # type: ignore[no-untyped-def]
            if e.get_name() == "compaction_started" and not added:
                added.append(m.add_task("second"))

        mill.on_event(second_task)
        mill.add_task("first")
        assert len(await mill.finish()) == 2
        assert len(mill.find_events("event.name = compaction_finished")) == 1
        assert fake.most_in_flight == 1
