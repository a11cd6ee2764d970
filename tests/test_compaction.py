"""Context compaction end to end: agents against the fake provider server, over real HTTP,
with recorded provider error bodies as the server's answers."""

import pytest

from taskmill import Agent, Anthropic, Mill, Model, OpenAi
from tests.fakes.provider_server import Reply

SUMMARY_PROMPT_START = "Respond with plain text only. Do not call any tools"

PROVIDERS = {
    "anthropic": dict(
        provider=lambda url: Anthropic("k", base_url=url),
        overflow="anthropic_http400_prompt_too_long.json",
        rate_limit="anthropic_http429_rate_limit_error.json",
        text=lambda text, **kw: Reply.anthropic(text=text, stop_reason="end_turn", **kw),
        call=lambda name, **kw: Reply.anthropic(tool_calls=[("c1", name, {})], **kw),
        usage=lambda tokens: dict(input_tokens=tokens),
        system=lambda body: body["system"] if isinstance(body["system"], str) else body["system"][0]["text"],
        # Cache breakpoints move from request to request; the conversation is what is compared.
        messages=lambda body: [{**m, "content": [{k: v for k, v in b.items() if k != "cache_control"}
                                                 for b in m["content"]]} for m in body["messages"]],
    ),
    "openai": dict(
        provider=lambda url: OpenAi("k", base_url=url),
        overflow="openai_http400_context_length_exceeded.json",
        rate_limit="openai_http429_rate_limit_exceeded_tokens.json",
        text=lambda text, **kw: Reply.openai(text=text, finish_reason="stop", **kw),
        call=lambda name, **kw: Reply.openai(tool_calls=[("c1", name, "{}")], **kw),
        usage=lambda tokens: dict(prompt_tokens=tokens),
        system=lambda body: body["messages"][0]["content"],
        messages=lambda body: body["messages"][1:],
    ),
}


def mill_with_agent(fake, tmp_path, kind="anthropic", window=None):
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    model = Model("test-model")
    if window is not None:
        model.context_window(window)
    mill.add_agent(Agent().role("You do tasks.").provider(PROVIDERS[kind]["provider"](fake.url)).model(model))
    return mill


def compaction_events(mill):
    events = mill.find_events("event.name IN (compaction_started, compaction_progress, compaction_finished, compaction_failed)")
    for e in events:
        assert e.get_task_id() == "t-1" and e.get_agent_id().startswith("agent-")
    return [(e.get_name(), e.get_data()) for e in events]


def texts(reply):
    return [c.get_data().get("text") for c in reply.get_content()]


@pytest.mark.parametrize("kind", ["anthropic", "openai"])
async def test_context_overflow_is_summarised_and_the_task_finishes(fake_provider, tmp_path, kind):
    p = PROVIDERS[kind]
    fake_provider.script(
        p["call"]("no_such_tool"),  # a tool call and its failed result: three messages
        Reply.wire(p["overflow"]),
        p["text"]("SUMMARY of the work"),
        p["text"]("Done."),
    )
    mill = mill_with_agent(fake_provider, tmp_path, kind)
    mill.add_task("do the work")
    assert await mill.finish() == ["Done."]

    assert compaction_events(mill) == [
        ("compaction_started", {"trigger": "reactive", "total": 1}),
        ("compaction_progress", {"trigger": "reactive", "completed": 1, "total": 1}),
        ("compaction_finished", {"trigger": "reactive"}),
    ]
    assert mill.find_events("event.name = request_failed") == []
    first, overflowed, summary, resent = [r.json() for r in fake_provider.requests]
    # The summary request: the summary instruction as system prompt, the whole conversation,
    # no tools.
    assert p["system"](summary).startswith(SUMMARY_PROMPT_START)
    assert "tools" not in summary
    assert p["messages"](summary) == p["messages"](overflowed)
    assert len(p["messages"](overflowed)) == 3
    # The request goes out again with the summary in place of the conversation.
    assert p["system"](resent) == p["system"](first)
    [message] = p["messages"](resent)
    assert "SUMMARY of the work" in str(message["content"])
    replies = mill.get_task("t-1").get_replies()
    assert [r.get_author() for r in replies] == ["system", "user", "assistant"]
    assert texts(replies[1]) == ["SUMMARY of the work"]
    # Only the task's own requests are counted; the summary is not a request of the task.
    assert len(mill.find_events("event.name = request_started")) == 3
    assert len(mill.find_events("event.name = request_finished")) == 2


async def test_a_conversation_over_the_threshold_is_compacted_before_the_request(fake_provider, tmp_path):
    p = PROVIDERS["anthropic"]
    fake_provider.script(
        # 9 000 reported input tokens reach 0.85 of a 10 000-token window.
        p["call"]("no_such_tool", **p["usage"](9_000)),
        p["text"]("SUMMARY"),
        p["text"]("Done."),
    )
    mill = mill_with_agent(fake_provider, tmp_path, window=10_000)
    mill.add_task("do the work")
    assert await mill.finish() == ["Done."]

    names = [e.get_name() for e in mill.find_events(
        "event.name IN (request_started, request_finished, compaction_started, compaction_finished)")]
    assert names == ["request_started", "request_finished", "compaction_started", "compaction_finished",
                     "request_started", "request_finished"]
    assert compaction_events(mill)[0] == ("compaction_started", {"trigger": "proactive", "total": 1})
    first, summary, compacted = [r.json() for r in fake_provider.requests]
    assert summary["system"].startswith(SUMMARY_PROMPT_START)
    assert len(summary["messages"]) == 3
    assert [m["content"][0]["text"] for m in compacted["messages"]] == ["SUMMARY"]


async def test_a_large_message_is_summarised_in_chunks(fake_provider, tmp_path):
    p = PROVIDERS["anthropic"]
    # 501 bytes under a 100-token window (budget 70 tokens): split after the line feed, then
    # the 400 b's in halves: three chunks.
    task = "a" * 100 + "\n" + "b" * 400
    fake_provider.script(
        Reply.wire(p["overflow"]),
        p["text"]("s1"), p["text"]("s2"), p["text"]("s3"),
        p["text"]("Done."),
    )
    mill = mill_with_agent(fake_provider, tmp_path, window=100)
    mill.add_task(task)
    assert await mill.finish() == ["Done."]

    assert compaction_events(mill) == [
        ("compaction_started", {"trigger": "reactive", "total": 3}),
        *[("compaction_progress", {"trigger": "reactive", "completed": i, "total": 3}) for i in (1, 2, 3)],
        ("compaction_finished", {"trigger": "reactive"}),
    ]
    chunks = [[m["content"][0]["text"] for m in r.json()["messages"]] for r in fake_provider.requests[1:4]]
    assert chunks == [["a" * 100 + "\n"], ["b" * 200], ["b" * 200]]
    replies = mill.get_task("t-1").get_replies()
    assert [r.get_author() for r in replies] == ["system", "user", "assistant"]
    assert texts(replies[1]) == ["s1\n\ns2\n\ns3"]


@pytest.mark.parametrize("answer, message", [
    pytest.param(lambda p: Reply.wire(p["rate_limit"]), "Rate limited (status 429): ", id="rate-limited-not-retried"),
    pytest.param(lambda p: p["call"]("finish"),
                 "Response malformed: compaction reply contained no text (status=ToolUse, model=claude-test, "
                 "blocks=1, kinds=[tool_use], usage=TokenUsage { input_tokens: 10, output_tokens: 5 })",
                 id="tool-call-only"),
])
async def test_a_failing_summary_fails_the_task(fake_provider, tmp_path, answer, message):
    p = PROVIDERS["anthropic"]
    fake_provider.script(p["call"]("no_such_tool"), Reply.wire(p["overflow"]), answer(p))
    mill = mill_with_agent(fake_provider, tmp_path)
    mill.add_task("do the work")
    assert await mill.finish() == []

    *_, (name, data) = compaction_events(mill)
    assert name == "compaction_failed"
    assert (data["trigger"], data["kind"]) == ("reactive", "summarization_failed")
    assert data["message"].startswith(message)
    assert len(fake_provider.requests) == 3  # the summary request was not retried
    task = mill.get_task("t-1")
    assert task.is_failed()
    assert task.get_errors()[-1].get_name() == "compaction_failed"
    # The conversation is left as it was.
    assert [r.get_author() for r in task.get_replies()] == ["system", "user", "assistant", "user"]
    assert mill.find_events("event.name = compaction_finished") == []


async def test_a_conversation_that_cannot_shrink_fails_on_overflow(fake_provider, tmp_path):
    p = PROVIDERS["anthropic"]
    fake_provider.script(Reply.wire(p["overflow"]))
    mill = mill_with_agent(fake_provider, tmp_path)  # no window: the one message is one chunk
    mill.add_task("do the work")
    assert await mill.finish() == []

    assert compaction_events(mill) == [
        ("compaction_started", {"trigger": "reactive", "total": 1}),
        ("compaction_failed", {"trigger": "reactive", "kind": "context_still_exceeded",
                               "message": "context still exceeds window after compaction"}),
    ]
    assert len(fake_provider.requests) == 1
    assert mill.get_task("t-1").is_failed()
