"""Requests shaped for the providers' prompt caches: a ten-request task against the fake
provider's cache model, over real HTTP, with caching on and off, and what it is billed."""

import json
from decimal import Decimal

import pytest

from taskmill import Agent, Mill, Policy, tool
from taskmill._pricing import genai_price
from taskmill._usage import request_usage

# Long enough that the role alone passes the providers' 1024-token minimum for a cache entry.
ROLE = "You keep a ledger of notes. " + " ".join(f"Rule {i}: write plainly." for i in range(400))
TURNS = 10


@tool
def note(text: str) -> str:
    """Record one note in the ledger."""
    return "noted: " + text


def marks(value):
    """The places in a request body that carry a cache breakpoint."""
    found = []

    def walk(v, where):
        if isinstance(v, dict):
            if "cache_control" in v:
                found.append(where)
            for k, x in v.items():
                walk(x, where + (k,))
        elif isinstance(v, list):
            for i, x in enumerate(v):
                walk(x, where + (i,))
    walk(value, ())
    return found


def strip_marks(value):
    if isinstance(value, dict):
        return {k: strip_marks(v) for k, v in value.items() if k != "cache_control"}
    if isinstance(value, list):
        return [strip_marks(v) for v in value]
    return value


async def ten_requests(fake, tmp_path, protocol, model, cached):
    """One task answered by nine tool calls and a final text: ten requests."""
    fake.reset()
    fake.simulate_prompt_cache()
    for i in range(TURNS - 1):
        fake.reply_tool_call("note", {"text": f"note {i} " + "detail " * 40}, output_tokens=60)
    fake.reply("All noted.", output_tokens=20)
    mill = Mill(str(tmp_path / f"m-{protocol}-{cached}"))
    mill.on_event(lambda m, e: None)
    mill.set_policy(Policy(max_request_retries=0))
    agent = Agent().provider(fake.provider(protocol)).model(model).role(ROLE).tool(note)
    if not cached:
        agent.prompt_cache(False)
    mill.add_agent(agent)
    mill.add_task("Note ten things.")
    assert await mill.finish() == ["All noted."]
    bodies = [r.body for r in fake.requests]
    usages = [request_usage(e.get_data()) for e in mill.find_events("event.name = request_finished")]
    assert len(bodies) == len(usages) == TURNS
    return bodies, usages


def billed(protocol, model, usages, *, without_cache=False):
    total = Decimal(0)
    for u in usages:
        read, write = (0, 0) if without_cache else (u.cache_read_tokens, u.cache_write_tokens)
        total += Decimal(genai_price(protocol, model, u.input_tokens, u.output_tokens, read, write))
    return total


async def test_anthropic_breakpoints_read_the_conversation_so_far(fake_provider, tmp_path):
    bodies, usages = await ten_requests(fake_provider, tmp_path, "anthropic", "claude-sonnet-4-5",
                                        cached=True)
    requests = [json.loads(b) for b in bodies]
    for n, body in enumerate(requests):
        found = marks(body)
        assert len(found) <= 4, found
        # After the last tool, after the role, on the last message, and from the second
        # request on, on the message the request before ended with.
        assert ("tools", len(body["tools"]) - 1) in found
        assert body["system"][0]["text"] == ROLE and ("system", 0) in found
        last = len(body["messages"]) - 1
        assert any(m[:2] == ("messages", last) for m in found)
        if n:
            previous_end = len(requests[n - 1]["messages"]) - 1
            assert any(m[:2] == ("messages", previous_end) for m in found)
        if n + 1 < len(requests):
            # Everything this request sent, breakpoints aside, opens the next one.
            following = strip_marks(requests[n + 1])
            here = strip_marks(body)
            assert following["tools"] == here["tools"] and following["system"] == here["system"]
            assert following["messages"][: len(here["messages"])] == here["messages"]

    # The first request writes the prefix; every later one reads all the earlier one wrote.
    assert usages[0].cache_read_tokens == 0 and usages[0].cache_write_tokens > 1024
    for before, now in zip(usages, usages[1:]):
        assert now.cache_read_tokens == before.cache_read_tokens + before.cache_write_tokens
        assert now.cache_write_tokens > 0
    assert sum(u.cache_read_tokens for u in usages) > sum(u.input_tokens for u in usages) * 0.8


async def test_openai_prefix_is_byte_identical_and_cached(fake_provider, tmp_path):
    bodies, usages = await ten_requests(fake_provider, tmp_path, "openai", "gpt-4o", cached=True)
    requests = [json.loads(b) for b in bodies]
    keys = {r["prompt_cache_key"] for r in requests}
    assert len(keys) == 1 and "t-1" in keys.pop()
    for before, now in zip(bodies, bodies[1:]):
        # The body up to the end of the earlier request's last message, byte for byte.
        end = before.index(b'],"model"')
        assert now.startswith(before[:end] + b",")
    for before, now in zip(usages, usages[1:]):
        assert now.cache_read_tokens >= before.input_tokens - 64
    assert usages[-1].cache_read_tokens > usages[-1].input_tokens * 0.9


@pytest.mark.parametrize("protocol, model", [("anthropic", "claude-sonnet-4-5"),
                                             ("openai", "gpt-4o")])
async def test_caching_off_sends_no_breakpoints_nor_key(fake_provider, tmp_path, protocol, model):
    bodies, usages = await ten_requests(fake_provider, tmp_path, protocol, model, cached=False)
    for body in bodies:
        request = json.loads(body)
        assert marks(request) == [] and "prompt_cache_key" not in request
    if protocol == "anthropic":
        assert all(u.cache_read_tokens == u.cache_write_tokens == 0 for u in usages)
        assert isinstance(json.loads(bodies[0])["system"], str)


async def test_billed_arithmetic_with_and_without_caching(fake_provider, tmp_path, capsys):
    """The same task billed with caching on and off (prices from genai-prices)."""
    lines = []
    for protocol, model in (("anthropic", "claude-sonnet-4-5"), ("openai", "gpt-4o")):
        _, on = await ten_requests(fake_provider, tmp_path, protocol, model, cached=True)
        _, off = await ten_requests(fake_provider, tmp_path, protocol, model, cached=False)
        # The same conversation either way (a system prompt in blocks counts a few more).
        assert all(abs(a.input_tokens - b.input_tokens) < 16 for a, b in zip(on, off))
        cost_on = billed(protocol, model, on)
        # Without caching a provider bills every input token at the full rate (OpenAI caches
        # by itself, so its figure without is what an unstable prefix would cost).
        cost_off = billed(protocol, model, off, without_cache=True)
        assert sum(u.cost for u in on) == cost_on
        # A cache read costs a tenth of an input token at Anthropic, half at OpenAI (gpt-4o).
        assert cost_on < cost_off * (Decimal("0.4") if protocol == "anthropic" else Decimal("0.7"))
        lines.append(f"{protocol} {model}: input {sum(u.input_tokens for u in on)} tokens, "
                     f"cache read {sum(u.cache_read_tokens for u in on)}, "
                     f"cache write {sum(u.cache_write_tokens for u in on)}, "
                     f"output {sum(u.output_tokens for u in on)}; "
                     f"${cost_on} cached against ${cost_off} uncached")
    with capsys.disabled():
        print("\n" + "\n".join(lines))
