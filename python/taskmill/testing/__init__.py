"""Test your taskmill application without a real model: a fake LLM provider on 127.0.0.1.

`FakeProvider` is a real HTTP(S) server that speaks the Anthropic Messages and the OpenAI
Chat Completions streaming formats. Queue the model's answers, point an agent at it, run
your code unchanged, then read back the requests your agents sent::

    from taskmill.testing import FakeProvider

    with FakeProvider() as fake:
        fake.reply_tool_call("lookup", {"city": "Oslo"}).reply_finish({"celsius": 21.5})
        mill.add_agent(fake.agent().tool(lookup))
        ...
        assert fake.requests[1].json()["messages"][-1]["role"] == "user"

Answers: `reply(text)`, `reply_tool_call(name, arguments)`, `reply_tool_calls(...)`,
`reply_finish(result)`, `reply_error(status, message)`, each with an optional `delay`, or
raw `Reply` values through `script(...)` (status, headers, a body in pieces with `Pause`s
between them, a stall or a dropped connection). `FakeProvider(default="Done.")` answers every
request nothing was queued for. `provider()`, `agent()` and `environment()` connect taskmill
to it.

For cost and failure work: `simulate_prompt_cache()` reports cache reads and writes in the
usage fields of the real APIs, worked out from the requests themselves (`PromptCacheModel`);
`outage(status)` answers every request with an error (status 0: a dropped connection)
until `restore()`; `reply_error(429, retry_after=7)` sends a `retry-after` header;
`most_in_flight` is the most requests it was answering at once.
"""

from __future__ import annotations

from . import streams
from ._server import (
    Deferred,
    FakeProvider,
    Pause,
    PromptCacheModel,
    RecordedRequest,
    Reply,
    TlsFiles,
    Usage,
    error_reply,
    main,
    make_test_ca,
    text_reply,
    tool_call_reply,
)

__all__ = [
    "Deferred",
    "FakeProvider",
    "Pause",
    "PromptCacheModel",
    "RecordedRequest",
    "Reply",
    "TlsFiles",
    "Usage",
    "error_reply",
    "main",
    "make_test_ca",
    "streams",
    "text_reply",
    "tool_call_reply",
]
