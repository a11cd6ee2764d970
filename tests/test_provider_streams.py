"""What reaches a task and the Mill directory when a provider's answer goes wrong: broken
streams are retried, never stored as answers; errors keep no secrets and no megabytes; bad
addresses fail at once. Against the fake provider over real HTTP."""

import asyncio
import time

import pytest

from taskmill import Agent, Anthropic, Mill, OpenAi, Policy
from tests.fakes import streams
from tests.fakes.provider_server import Reply


def quiet_mill(path):
    mill = Mill(str(path))
    mill.on_event(lambda m, e: None)
    mill.set_policy(Policy(request_retry_delay=0.001))
    return mill


def events_named(mill, name):
    return mill.find_events(f"event.name = {name}")


async def wait_for_event(mill, name, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not events_named(mill, name):
        assert time.monotonic() < deadline, f"no {name} event"
        await asyncio.sleep(0.01)


async def test_broken_streams_are_retried_and_never_taken_for_the_answer(fake_provider, tmp_path):
    whole = streams.anthropic_events(text=["partial ", "answer"])
    overloaded = streams.anthropic_error_event("overloaded_error", "Overloaded")
    bad_delta = 'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_de\n\n'
    fake_provider.script(
        Reply.anthropic(whole[:-1]),  # no message_stop
        Reply.anthropic(whole[:3] + [overloaded]),
        Reply.anthropic(whole[:3] + [bad_delta] + whole[3:]),
        Reply.anthropic(text="the whole answer"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test"))
    mill.add_task("x")
    assert await mill.finish() == ["the whole answer"]
    kinds = [e.get_data()["kind"] for e in events_named(mill, "request_retried")]
    assert kinds == ["stream_interrupted", "rate_limited", "stream_interrupted"]
    assert not events_named(mill, "schema_retried")  # no corrective for a broken answer
    replies = [r for r in mill.get_task("t-1").get_replies() if r.get_author() == "assistant"]
    assert len(replies) == 1


async def test_an_answer_that_is_no_stream_fails_naming_what_came_back(fake_provider, tmp_path):
    fake_provider.script(Reply.json({"id": "c1", "choices": [{"message": {"content": "hi"}}]}))
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(Agent().provider(OpenAi("k", base_url=fake_provider.url)).model("gpt-test"))
    mill.add_task("x")
    assert await mill.finish() == []
    [error] = mill.get_task("t-1").get_errors()
    assert error.get_data()["kind"] == "response_malformed"
    assert error.get_data()["message"].startswith(
        'Response malformed: expected an event stream, got 57 bytes of application/json: {"id": "c1"')


async def test_secrets_and_huge_bodies_stay_out_of_storage(fake_provider, tmp_path):
    key = "sk-test-0123456789abcdef"
    host = fake_provider.url.removeprefix("http://")
    huge = "e" * (3 << 20) + " (key {header:x-api-key})"
    for _ in range(4):
        fake_provider.script(Reply.error(503, huge, echo_headers=True))
    fake_provider.script(
        Reply.error(401, "Incorrect API key provided: {header:x-api-key}", echo_headers=True))
    mill = quiet_mill(tmp_path / "m")
    mill.set_policy(Policy(request_retry_delay=0.001, max_request_retries=4))
    provider = Anthropic(key, base_url=f"http://me:pw-5ecret@{host}")
    mill.add_agent(Agent().provider(provider).model("claude-test"))
    mill.add_task("x")
    assert await mill.finish() == []

    [error] = mill.get_task("t-1").get_errors()
    assert error.get_data()["message"] == "Authentication failed: Incorrect API key provided: [redacted]"
    log = (tmp_path / "m" / "events.jsonl").read_text()
    assert key not in log and "pw-5ecret" not in log
    assert len(events_named(mill, "request_retried")) == 4
    assert len(log) < 64 * 1024  # four 3 MB bodies were kept whole before
    assert "bytes in all]" in events_named(mill, "request_retried")[0].get_data()["message"]

    fake_provider.script(Reply.error(404, "no such model"))
    with pytest.raises(RuntimeError) as raised:
        await provider.verify("claude-test")
    assert str(raised.value) == f"Model not found: no such model (POST http://{host}/v1/messages answered 404)"


@pytest.mark.parametrize("base_url", ["ht!tp://127.0.0.1:9", "file:///etc/hostname"])
async def test_an_address_that_is_not_http_fails_at_once(base_url, tmp_path):
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(Agent().provider(OpenAi("k", base_url=base_url)).model("gpt-test"))
    mill.add_task("x")
    assert await mill.finish() == []
    assert not events_named(mill, "request_retried")
    [error] = mill.get_task("t-1").get_errors()
    assert error.get_data()["kind"] == "provider_unrecognized"
    assert error.get_data()["message"].startswith(f"cannot send to {base_url}/v1/chat/completions: ")


async def test_a_doubled_path_prefix_shows_in_the_error(fake_provider):
    fake_provider.script(Reply.error(404, '{"detail": "Not Found"}'))
    with pytest.raises(RuntimeError, match=r"\(POST http://127\.0\.0\.1:\d+/v1/v1/chat/completions answered 404\)$"):
        await OpenAi("k", base_url=fake_provider.url + "/v1").verify("gpt-test")


async def test_an_endless_retry_after_waits_until_the_run_ends(fake_provider, tmp_path):
    fake_provider.script(
        Reply.error(429, "slow down", headers=[("retry-after", "99999999999999999999")]),
        Reply.anthropic(text="too early"),
    )
    mill = quiet_mill(tmp_path / "m")
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test"))
    mill.add_task("x")
    mill.start()
    await wait_for_event(mill, "request_retried")
    await asyncio.sleep(0.2)  # room for a wrongly immediate retry to show
    mill.cancel()
    assert await mill.finish() == []
    assert mill.get_finish_reason() == "cancelled"
    assert len(fake_provider.requests) == 1


async def test_cancel_ends_a_stream_that_keeps_sending(fake_provider, tmp_path):
    head = streams.anthropic_sse(streams.anthropic_events(text="start")[:3])
    tick = streams.sse_data({"type": "content_block_delta", "index": 0,
                             "delta": {"type": "text_delta", "text": "tick " * 100}})
    fake_provider.script(Reply.endless(head, tick))
    mill = quiet_mill(tmp_path / "m")
    chunks = []
    mill.on_event(lambda m, e: chunks.append(1) if e.get_name() == "text_chunk_received" else None)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test"))
    mill.add_task("x")
    mill.start()
    deadline = time.monotonic() + 10
    while len(chunks) < 50:
        assert time.monotonic() < deadline, "the stream did not start"
        await asyncio.sleep(0.01)
    mill.cancel()
    assert await asyncio.wait_for(mill.finish(), 30) == []
    assert mill.get_finish_reason() == "cancelled"
