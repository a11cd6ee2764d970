"""Bodies that LLM providers stream, for scripting the fake provider.

Anthropic Messages and OpenAI Chat Completions streams are built from a short description
(text pieces, thinking, tool calls, stop reason, usage) or from a list of raw events, and
recordings of real services (files in the directory `WIRE_DIR`) can be replayed as they were
received. Each
builder returns the body as a list of pieces; the fake server sends one piece per write, so
the pieces are also where a client sees chunk boundaries.

Standard library only.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any, Iterable, Sequence

# Where `Reply.wire` finds recordings by name: None until a test suite points it at its own.
WIRE_DIR: Path | None = None


def compact(value: Any) -> str:
    """JSON text without spaces, as providers send it."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sse_data(value: Any, event: str | None = None) -> str:
    """One server-sent event: optional `event:` line, one `data:` line, blank line."""
    data = value if isinstance(value, str) else compact(value)
    head = f"event: {event}\n" if event else ""
    return f"{head}data: {data}\n\n"


def _pieces(value: str | Sequence[str]) -> list[str]:
    """One string as one piece, or a list of pieces as given."""
    return [value] if isinstance(value, str) else list(value)


# ---------------------------------------------------------------------------------------
# Anthropic Messages


def anthropic_events(
    *,
    text: str | Sequence[str] | None = None,
    thinking: str | Sequence[str] | None = None,
    signature: str = "sig",
    tool_calls: Sequence[tuple[str, str, Any]] = (),
    stop_reason: str | None = None,
    model: str = "claude-test",
    input_tokens: int = 10,
    output_tokens: int = 5,
    cache_read_input_tokens: int = 0,
    cache_creation_input_tokens: int = 0,
) -> list[dict[str, Any]]:
    """The events of one Anthropic message, in wire order.

    `input_tokens` counts only the input read from neither cache, as the API does; the cache
    counts are given when not zero.

    `text` and `thinking` are one string or a list of pieces (one delta each).
    `tool_calls` holds (id, name, input): input is a JSON value sent in one
    input_json_delta, or a list of strings sent as separate partial_json pieces.
    `stop_reason` defaults to "tool_use" when there are tool calls, else "end_turn".
    """
    if stop_reason is None:
        stop_reason = "tool_use" if tool_calls else "end_turn"
    events: list[dict[str, Any]] = [
        {
            "type": "message_start",
            "message": {
                "id": "msg_fake",
                "type": "message",
                "role": "assistant",
                "model": model,
                "content": [],
                "stop_reason": None,
                "usage": {"input_tokens": input_tokens, "output_tokens": 1},
            },
        }
    ]
    usage = events[0]["message"]["usage"]
    if cache_read_input_tokens:
        usage["cache_read_input_tokens"] = cache_read_input_tokens
    if cache_creation_input_tokens:
        usage["cache_creation_input_tokens"] = cache_creation_input_tokens
    index = 0

    def block(content_block: dict[str, Any], deltas: Iterable[dict[str, Any]]) -> None:
        nonlocal index
        events.append({"type": "content_block_start", "index": index,
                       "content_block": content_block})
        for delta in deltas:
            events.append({"type": "content_block_delta", "index": index, "delta": delta})
        events.append({"type": "content_block_stop", "index": index})
        index += 1

    if thinking is not None:
        block({"type": "thinking", "thinking": "", "signature": ""},
              [*({"type": "thinking_delta", "thinking": p} for p in _pieces(thinking)),
               {"type": "signature_delta", "signature": signature}])
    if text is not None:
        block({"type": "text", "text": ""},
              ({"type": "text_delta", "text": p} for p in _pieces(text)))
    for call_id, name, tool_input in tool_calls:
        parts = (
            list(tool_input)
            if isinstance(tool_input, list) and all(isinstance(p, str) for p in tool_input)
            else [compact(tool_input)]
        )
        block({"type": "tool_use", "id": call_id, "name": name, "input": {}},
              ({"type": "input_json_delta", "partial_json": part} for part in parts))
    events.append(
        {
            "type": "message_delta",
            "delta": {"stop_reason": stop_reason, "stop_sequence": None},
            "usage": {"output_tokens": output_tokens},
        }
    )
    events.append({"type": "message_stop"})
    return events


def anthropic_sse(events: Iterable[dict[str, Any] | str]) -> list[str]:
    """Anthropic framing: each event with an `event:` line naming its type. A string is
    passed through as written (for malformed or hand-made lines)."""
    out = []
    for event in events:
        if isinstance(event, str):
            out.append(event)
        else:
            out.append(sse_data(event, event.get("type")))
    return out


# ---------------------------------------------------------------------------------------
# OpenAI Chat Completions


def openai_chunks(
    *,
    text: str | Sequence[str] | None = None,
    reasoning: str | Sequence[str] | None = None,
    tool_calls: Sequence[tuple[str, str, str | Sequence[str]]] = (),
    finish_reason: str | None = None,
    model: str = "gpt-test",
    prompt_tokens: int = 10,
    completion_tokens: int = 5,
    usage: bool = True,
    cached_tokens: int = 0,
) -> list[dict[str, Any]]:
    """The chunks of one chat completion stream, in wire order.

    `tool_calls` holds (id, name, arguments): arguments is the argument text, whole or as a
    list of pieces. `finish_reason` defaults to "tool_calls" with tool calls, else "stop".
    With `usage`, a last chunk with empty `choices` carries the token counts (`prompt_tokens`
    includes `cached_tokens`, reported in prompt_tokens_details when not zero).
    """
    if finish_reason is None:
        finish_reason = "tool_calls" if tool_calls else "stop"

    def chunk(delta: dict[str, Any], finish: str | None = None) -> dict[str, Any]:
        return {
            "id": "chatcmpl-fake",
            "object": "chat.completion.chunk",
            "created": 0,
            "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
        }

    chunks = [chunk({"role": "assistant", "content": ""})]
    if reasoning is not None:
        chunks += [chunk({"reasoning_content": p}) for p in _pieces(reasoning)]
    if text is not None:
        chunks += [chunk({"content": p}) for p in _pieces(text)]
    for position, (call_id, name, arguments) in enumerate(tool_calls):
        parts = _pieces(arguments)
        first = {
            "index": position,
            "id": call_id,
            "type": "function",
            "function": {"name": name, "arguments": parts[0] if parts else ""},
        }
        chunks.append(chunk({"tool_calls": [first]}))
        for part in parts[1:]:
            chunks.append(
                chunk({"tool_calls": [{"index": position, "function": {"arguments": part}}]})
            )
    chunks.append(chunk({}, finish_reason))
    if usage:
        chunks.append(
            {
                **chunk({}),
                "choices": [],
                "usage": {
                    "prompt_tokens": prompt_tokens,
                    "completion_tokens": completion_tokens,
                    "total_tokens": prompt_tokens + completion_tokens,
                },
            }
        )
        if cached_tokens:
            chunks[-1]["usage"]["prompt_tokens_details"] = {"cached_tokens": cached_tokens}
    return chunks


def openai_sse(chunks: Iterable[dict[str, Any] | str], done: bool = True) -> list[str]:
    """OpenAI framing: `data:` lines only, closed by `data: [DONE]`. A string is passed
    through as written."""
    out = [c if isinstance(c, str) else sse_data(c) for c in chunks]
    if done:
        out.append("data: [DONE]\n\n")
    return out


# ---------------------------------------------------------------------------------------
# Recordings in WIRE_DIR


def wire_path(name: str) -> Path:
    if WIRE_DIR is None:
        raise FileNotFoundError("no directory of recordings: set taskmill.testing.streams.WIRE_DIR")
    path = (WIRE_DIR / name).resolve()
    if path.parent != WIRE_DIR.resolve() or not path.is_file():
        raise FileNotFoundError(f"no recording named {name!r} in {WIRE_DIR}")
    return path


def wire_status(name: str) -> int:
    """The HTTP status a recording was answered with: the `httpNNN` in its name, else 200."""
    match = re.search(r"http(\d{3})", name)
    return int(match.group(1)) if match else 200


def wire_body(name: str) -> tuple[bytes, str]:
    """The body of a recording as sent on the wire, and its content type.

    `.sse` files are sent as recorded. `.jsonl` files hold one event per line with the
    server-sent-event framing stripped; it is put back (Anthropic events get `event:` lines;
    OpenAI-family chunks get a closing `data: [DONE]`). `.json` and `.txt` are error bodies.
    """
    path = wire_path(name)
    raw = path.read_bytes()
    if name.endswith(".sse"):
        return raw, "text/event-stream"
    if name.endswith(".jsonl"):
        lines = [line for line in raw.decode("utf-8").splitlines() if line.strip()]
        if name.startswith("anthropic"):
            body = "".join(sse_data(line, json.loads(line).get("type")) for line in lines)
        else:
            body = "".join(sse_data(line) for line in lines) + "data: [DONE]\n\n"
        return body.encode("utf-8"), "text/event-stream"
    if name.endswith(".json"):
        return raw, "application/json"
    return raw, "text/plain; charset=utf-8"


def split_bytes(data: bytes, size: int | None) -> list[bytes]:
    """`data` in pieces of `size` bytes (one piece when size is None)."""
    if not size or size <= 0:
        return [data]
    return [data[i : i + size] for i in range(0, len(data), size)] or [b""]


def anthropic_error_event(error_type: str, message: str) -> dict[str, Any]:
    """The `error` event Anthropic sends when it gives up in the middle of a stream."""
    return {"type": "error", "error": {"type": error_type, "message": message}}
