"""A scripted stand-in for LLM provider APIs, served over real HTTP (and HTTPS) on 127.0.0.1.

A test queues the answers it wants and reads back every request the server received
(method, path, headers, body). Any path answers, so both the Anthropic (`/v1/messages`) and
the OpenAI (`/v1/chat/completions`) endpoints, under any base-URL prefix, are served.

Two levels of scripting:

- In the protocol of each request (`reply`, `reply_tool_call`, `reply_finish`,
  `reply_error`): the answer is built when a request takes it, as an Anthropic message
  stream or an OpenAI chat completion stream according to the request's path.
- Raw (`script(Reply...)`): status, headers, a body whole or in pieces with pauses between
  them, optionally one piece repeated without end, then a normal end, a stall or an abrupt
  close; a reply may be pinned to one path.

When nothing is queued, the `default` answer is given (text, or a `Reply`); without one, the
answer is 501 with a text naming the request, so a test that under-scripts fails with a
clear, non-retried error.

As a child process (for tests in other languages):
      python -m taskmill.testing --port-file F [--tls DIR] [--exit-on-stdin-eof]
writes {"port", "url"[, "tls_port", "tls_url", "ca_file"]} as JSON to F once it listens,
and is scripted over HTTP on either port:
      POST /_script    {"replies": [reply, ...]} appends replies (JSON form: Reply.from_json)
      GET  /_requests  {"requests": [{"method", "path", "headers": [[k, v]], "body"}]}
      POST /_reset     forgets the queue and the recorded requests
Control paths are not recorded.

TLS: `make_test_ca(dir)` creates a certificate authority and a server certificate for
127.0.0.1 and localhost with the `openssl` command line; point SSL_CERT_FILE at the CA to
trust it.

Standard library only (the `provider` and `agent` helpers import taskmill when called).
"""

from __future__ import annotations

import argparse
import base64
import ipaddress
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, Sequence

from . import streams

if TYPE_CHECKING:
    from taskmill import Agent, Provider

# A stalled reply waits at most this long for the client to go away.
MAX_STALL_SECONDS = 60.0


@dataclass(frozen=True)
class Pause:
    """A pause between two body pieces."""

    seconds: float


Piece = bytes | str | Pause


@dataclass
class Reply:
    """One scripted answer.

    `pieces` is the body: bytes or text, with `Pause` entries where the server waits; with
    `delay` set, it also waits that long between any two pieces. The body is sent with a
    Content-Length when it is a single piece ending normally, otherwise chunked, unless
    `headers` names a content-length or transfer-encoding itself, in which case the pieces are
    written raw. `end`: "complete" (the default), "stall" (stop sending and keep the
    connection open until the client leaves) or "close" (drop the connection at once, without
    finishing the body). `repeat`, when set, is sent again and again after the pieces until
    the client goes away (a server that never stops streaming). `stall_before_head` sends
    nothing at all; `drop_before_head` closes the connection at once. `path` pins the reply
    to requests for that path. With `echo_headers`,
    "{header:NAME}" in a text piece becomes the value of the request's header NAME (a server
    that quotes the credential it was sent).
    """

    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    pieces: list[Piece] = field(default_factory=list)
    delay: float = 0.0
    head_delay: float = 0.0
    end: str = "complete"
    stall_before_head: bool = False
    path: str | None = None
    repeat: bytes | str | None = None
    echo_headers: bool = False
    drop_before_head: bool = False

    # -- constructors -------------------------------------------------------------------

    @staticmethod
    def text(body: str | bytes, status: int = 200, content_type: str = "text/plain; charset=utf-8",
             headers: Sequence[tuple[str, str]] = (), **kw: Any) -> "Reply":
        return Reply(status, [("Content-Type", content_type), *headers], [body], **kw)

    @staticmethod
    def json(value: Any, status: int = 200, headers: Sequence[tuple[str, str]] = (),
             **kw: Any) -> "Reply":
        return Reply.text(json.dumps(value), status, "application/json", headers, **kw)

    @staticmethod
    def error(status: int, body: str | bytes = "", content_type: str = "application/json",
              headers: Sequence[tuple[str, str]] = (), **kw: Any) -> "Reply":
        return Reply.text(body, status, content_type, headers, **kw)

    @staticmethod
    def sse(pieces: Iterable[Piece | dict[str, Any]], status: int = 200,
            headers: Sequence[tuple[str, str]] = (), **kw: Any) -> "Reply":
        """A text/event-stream body; a dict becomes one `data:` event."""
        body = [streams.sse_data(p) if isinstance(p, dict) else p for p in pieces]
        return Reply(status, [("Content-Type", "text/event-stream"), *headers], body, **kw)

    @staticmethod
    def anthropic(events: Sequence[dict[str, Any] | str] | None = None, **kw: Any) -> "Reply":
        """An Anthropic message stream: `events` as given, or built by
        streams.anthropic_events from the keyword arguments it takes (text, thinking,
        tool_calls, stop_reason, model, usage). Other keywords go to Reply."""
        build = {k: kw.pop(k) for k in list(kw) if k in _ANTHROPIC_ARGS}
        if events is None:
            events = streams.anthropic_events(**build)
        return Reply.sse(streams.anthropic_sse(events), **kw)

    @staticmethod
    def openai(chunks: Sequence[dict[str, Any] | str] | None = None, **kw: Any) -> "Reply":
        """An OpenAI chat completion stream: `chunks` as given, or built by
        streams.openai_chunks from its keyword arguments. Other keywords go to Reply."""
        build = {k: kw.pop(k) for k in list(kw) if k in _OPENAI_ARGS}
        if chunks is None:
            chunks = streams.openai_chunks(**build)
        return Reply.sse(streams.openai_sse(chunks), **kw)

    @staticmethod
    def wire(name: str, status: int | None = None, chunk_size: int | None = None,
             headers: Sequence[tuple[str, str]] = (), **kw: Any) -> "Reply":
        """A recording from streams.WIRE_DIR replayed as the body, with the status in its name
        (`..._http429_...`) unless given; `chunk_size` splits it into pieces."""
        body, content_type = streams.wire_body(name)
        if status is None:
            status = streams.wire_status(name)
        pieces: list[Piece] = list(streams.split_bytes(body, chunk_size))
        return Reply(status, [("Content-Type", content_type), *headers], pieces, **kw)

    @staticmethod
    def endless(head: Sequence[Piece], repeat: bytes | str,
                content_type: str = "text/event-stream", **kw: Any) -> "Reply":
        """`head`, then `repeat` sent over and over until the client leaves."""
        return Reply(200, [("Content-Type", content_type)], list(head), repeat=repeat, **kw)

    @staticmethod
    def stall() -> "Reply":
        """Accept the request and never answer."""
        return Reply(stall_before_head=True)

    # -- JSON form (the control API) ----------------------------------------------------

    @staticmethod
    def from_json(value: dict[str, Any]) -> "Reply":
        """The control API's form of a reply. Keys (all optional):
        status, headers ([[k, v]] or {k: v}), body (text), body_b64, pieces (each a text, {"b64": ...}
        or {"pause_ms": N}), sse (list of JSON values, each sent as one `data:` event),
        anthropic / openai (keyword arguments of Reply.anthropic / Reply.openai, or
        {"events": [...]} / {"chunks": [...]}), wire (a file name in streams.WIRE_DIR) with
        chunk_size, delay_ms, head_delay_ms, end, stall_before_head, path, repeat (text),
        echo_headers."""
        kw: dict[str, Any] = {}
        if "delay_ms" in value:
            kw["delay"] = value["delay_ms"] / 1000
        if "head_delay_ms" in value:
            kw["head_delay"] = value["head_delay_ms"] / 1000
        for key in ("end", "stall_before_head", "path", "repeat", "echo_headers",
                    "drop_before_head"):
            if key in value:
                kw[key] = value[key]
        raw_headers = value.get("headers", [])
        if isinstance(raw_headers, dict):
            raw_headers = list(raw_headers.items())
        headers = [(str(k), str(v)) for k, v in raw_headers]
        status = value.get("status")
        if "wire" in value:
            return Reply.wire(value["wire"], status, value.get("chunk_size"), headers, **kw)
        if "anthropic" in value:
            args = dict(value["anthropic"])
            reply = Reply.anthropic(args.pop("events", None), **_tuples(args), **kw)
        elif "openai" in value:
            args = dict(value["openai"])
            reply = Reply.openai(args.pop("chunks", None), **_tuples(args), **kw)
        elif "sse" in value:
            reply = Reply.sse(value["sse"], **kw)
        else:
            pieces: list[Piece] = []
            if "body" in value:
                pieces.append(value["body"])
            if "body_b64" in value:
                pieces.append(base64.b64decode(value["body_b64"]))
            for piece in value.get("pieces", []):
                if isinstance(piece, str):
                    pieces.append(piece)
                elif "pause_ms" in piece:
                    pieces.append(Pause(piece["pause_ms"] / 1000))
                else:
                    pieces.append(base64.b64decode(piece["b64"]))
            reply = Reply(pieces=pieces, **kw)
        if status is not None:
            reply.status = status
        reply.headers.extend(headers)
        return reply

    def to_json(self) -> dict[str, Any]:
        pieces: list[Any] = []
        for piece in self.pieces:
            if isinstance(piece, Pause):
                pieces.append({"pause_ms": piece.seconds * 1000})
            elif isinstance(piece, bytes):
                pieces.append({"b64": base64.b64encode(piece).decode("ascii")})
            else:
                pieces.append(piece)
        return {
            "status": self.status,
            "headers": [list(h) for h in self.headers],
            "pieces": pieces,
            "delay_ms": self.delay * 1000,
            "head_delay_ms": self.head_delay * 1000,
            "end": self.end,
            "stall_before_head": self.stall_before_head,
            "path": self.path,
            "repeat": self.repeat.decode("utf-8") if isinstance(self.repeat, bytes) else self.repeat,
            "echo_headers": self.echo_headers,
            "drop_before_head": self.drop_before_head,
        }


_ANTHROPIC_ARGS = {"text", "thinking", "signature", "tool_calls", "stop_reason", "model",
                   "input_tokens", "output_tokens", "cache_read_input_tokens",
                   "cache_creation_input_tokens"}
_OPENAI_ARGS = {"text", "reasoning", "tool_calls", "finish_reason", "model", "prompt_tokens",
                "completion_tokens", "usage", "cached_tokens"}


def _tuples(args: dict[str, Any]) -> dict[str, Any]:
    """JSON arrays of tool calls back into the tuples the builders take."""
    if "tool_calls" in args:
        args["tool_calls"] = [tuple(call) for call in args["tool_calls"]]
    return args


def _echo(reply: Reply, headers: list[tuple[str, str]]) -> Reply:
    """A copy of the reply with "{header:NAME}" in its text pieces filled from `headers`."""
    def fill(piece: Piece) -> Piece:
        if not isinstance(piece, str):
            return piece
        for key, value in headers:
            piece = piece.replace("{header:%s}" % key.lower(), value)
        return piece

    copy = Reply(**reply.__dict__)
    copy.pieces = [fill(p) for p in reply.pieces]
    copy.echo_headers = False
    return copy


def _is_openai(path: str) -> bool:
    return path.rstrip("/").endswith("/chat/completions")


class Deferred:
    """An answer built when a request takes it, in the protocol of the request's path."""

    def __init__(self, build: Callable[[bool, str, "Usage | None"], Reply]) -> None:
        self._build = build
        self.path: str | None = None

    def resolve(self, path: str, body: bytes, usage: "Usage | None" = None) -> Reply:
        # The answer names the model the request asked for, as a real server does, so usage
        # and prices follow the agent's model.
        try:
            model = str(json.loads(body).get("model") or "test-model")
        except (ValueError, AttributeError):
            model = "test-model"
        return self._build(_is_openai(path), model, usage)


@dataclass(frozen=True)
class Usage:
    """The input counts of one request as the prompt cache model works them out: every input
    token, and the parts of it read from and written to the cache."""

    input_tokens: int
    cache_read: int = 0
    cache_write: int = 0


def _usage_args(openai: bool, usage: Usage | None, input_tokens: int,
                output_tokens: int) -> dict[str, Any]:
    """The stream builders' usage arguments, from the cache model when it counted."""
    if openai:
        if usage is None:
            return {"prompt_tokens": input_tokens, "completion_tokens": output_tokens}
        return {"prompt_tokens": usage.input_tokens, "cached_tokens": usage.cache_read,
                "completion_tokens": output_tokens}
    if usage is None:
        return {"input_tokens": input_tokens, "output_tokens": output_tokens}
    return {"input_tokens": usage.input_tokens - usage.cache_read - usage.cache_write,
            "cache_read_input_tokens": usage.cache_read,
            "cache_creation_input_tokens": usage.cache_write, "output_tokens": output_tokens}


def text_reply(text: str | Sequence[str], *, delay: float = 0.0, input_tokens: int = 10,
               output_tokens: int = 5) -> Deferred:
    """A model answer in plain text (a list of strings streams as pieces); `delay` seconds
    pass before the answer starts."""
    def build(openai: bool, model: str, usage: Usage | None) -> Reply:
        counts = _usage_args(openai, usage, input_tokens, output_tokens)
        if openai:
            return Reply.openai(text=text, model=model, head_delay=delay, **counts)
        return Reply.anthropic(text=text, model=model, head_delay=delay, **counts)
    return Deferred(build)


_CALL_IDS = iter(range(1, 1 << 62))


def tool_call_reply(calls: Sequence[tuple[str, Any]], *, text: str | None = None,
                    delay: float = 0.0, input_tokens: int = 10,
                    output_tokens: int = 5) -> Deferred:
    """A model answer that calls tools: (name, arguments) pairs, arguments a JSON value."""
    ids = [f"call_{next(_CALL_IDS)}" for _ in calls]

    def build(openai: bool, model: str, usage: Usage | None) -> Reply:
        counts = _usage_args(openai, usage, input_tokens, output_tokens)
        if openai:
            oa = [(i, name, streams.compact(args)) for i, (name, args) in zip(ids, calls)]
            return Reply.openai(text=text, tool_calls=oa, model=model, head_delay=delay,
                                **counts)
        an = [(i, name, args) for i, (name, args) in zip(ids, calls)]
        return Reply.anthropic(text=text, tool_calls=an, model=model, head_delay=delay,
                               **counts)
    return Deferred(build)


def error_reply(status: int, message: str, *, delay: float = 0.0,
                retry_after: float | str | None = None) -> Deferred:
    """An HTTP error with the body the provider sends (401 a wrong key, 429 a rate limit,
    500 an overload...), with a `retry-after` header when given."""
    kinds = {400: "invalid_request_error", 401: "authentication_error",
             403: "permission_error", 404: "not_found_error", 429: "rate_limit_error",
             500: "api_error", 529: "overloaded_error"}
    kind = kinds.get(status, "api_error")
    headers = [] if retry_after is None else [("retry-after", str(retry_after))]

    def build(openai: bool, model: str, usage: Usage | None) -> Reply:
        body: dict[str, Any]
        if openai:
            body = {"error": {"message": message, "type": kind, "code": None}}
        else:
            body = {"type": "error", "error": {"type": kind, "message": message}}
        return Reply.json(body, status=status, headers=headers, head_delay=delay)
    return Deferred(build)


class PromptCacheModel:
    """Prompt caching worked out the way the providers describe it, closely enough to tell a
    request shaped for the cache from one that is not. Tokens are counted as a quarter of
    the bytes of each part's compact JSON.

    Anthropic (`/v1/messages`): the prompt is the tools, the system prompt and the messages'
    content blocks, in that order. A block marked with `cache_control` ends a prefix that is
    written to the cache (when it holds at least `min_tokens`); a later request reads the
    longest prefix it wrote that ends at one of its own marks or up to 20 blocks before one.
    OpenAI (`/chat/completions`): every prefix ending at a tool or a message is cached by
    itself once it holds `min_tokens`, and the longest one seen before is read. A cache
    belongs to one model."""

    LOOKBACK = 20

    def __init__(self, min_tokens: int = 1024) -> None:
        self.min_tokens = min_tokens
        self._stored: set[str] = set()
        self._lock = threading.Lock()

    @staticmethod
    def _tokens(part: Any) -> int:
        return max(1, len(streams.compact(part).encode("utf-8")) // 4)

    def _prefixes(self, model: str, parts: list[Any]) -> list[tuple[str, int, bool]]:
        """(hash of the prefix ending here, tokens so far, marked) per part."""
        import hashlib

        digest = hashlib.sha256(model.encode("utf-8"))
        out, total = [], 0
        for part in parts:
            marked = isinstance(part, dict) and "cache_control" in part
            plain = {k: v for k, v in part.items() if k != "cache_control"} \
                if isinstance(part, dict) else part
            digest.update(json.dumps(plain, sort_keys=True).encode("utf-8") + b"\x00")
            total += self._tokens(plain)
            out.append((digest.copy().hexdigest(), total, marked))
        return out

    def count(self, path: str, body: bytes) -> Usage | None:
        try:
            request = json.loads(body)
        except ValueError:
            return None
        if not isinstance(request, dict):
            return None
        model = str(request.get("model"))
        if _is_openai(path):
            return self._openai(model, request)
        return self._anthropic(model, request)

    def _anthropic(self, model: str, request: dict[str, Any]) -> Usage:
        parts: list[Any] = list(request.get("tools") or [])
        system = request.get("system")
        if isinstance(system, list):
            parts += system
        elif system:
            parts.append(system)
        for message in request.get("messages") or []:
            content = message.get("content")
            blocks = content if isinstance(content, list) else [content]
            # The role goes with the first block: the same text said by another party is
            # another prompt.
            parts += [{"role": message.get("role"), **b} if i == 0 and isinstance(b, dict)
                      else b for i, b in enumerate(blocks)]
        prefixes = self._prefixes(model, parts)
        total = prefixes[-1][1] if prefixes else 0
        marks = [i for i, (_, _, marked) in enumerate(prefixes) if marked]
        with self._lock:
            read_at = -1
            for mark in marks:
                for i in range(mark, max(-1, mark - self.LOOKBACK), -1):
                    if prefixes[i][0] in self._stored:
                        read_at = max(read_at, i)
                        break
            read = prefixes[read_at][1] if read_at >= 0 else 0
            write = 0
            for mark in marks:
                if mark > read_at and prefixes[mark][1] >= self.min_tokens:
                    self._stored.add(prefixes[mark][0])
                    write = prefixes[mark][1] - read
        return Usage(total, read, write)

    def _openai(self, model: str, request: dict[str, Any]) -> Usage:
        parts = list(request.get("tools") or []) + list(request.get("messages") or [])
        prefixes = self._prefixes(model, parts)
        total = prefixes[-1][1] if prefixes else 0
        with self._lock:
            read = max((t for h, t, _ in prefixes if h in self._stored), default=0)
            for h, t, _ in prefixes:
                if t >= self.min_tokens:
                    self._stored.add(h)
        return Usage(total, read)


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes
    # time.monotonic() when the request had been read.
    received_at: float = 0.0

    def header(self, name: str) -> str | None:
        """The first value of a header, name compared case-insensitively."""
        lower = name.lower()
        return next((v for k, v in self.headers if k.lower() == lower), None)

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        return json.loads(self.body)

    def to_json(self) -> dict[str, Any]:
        return {"method": self.method, "path": self.path,
                "headers": [list(h) for h in self.headers], "body": self.text}


class _State:
    """The queue and the log, shared by the plain and the TLS listener."""

    def __init__(self, default: Reply | Deferred | None = None) -> None:
        self.lock = threading.Condition()
        self.replies: list[Reply | Deferred] = []
        self.requests: list[RecordedRequest] = []
        self.stopping = threading.Event()
        self.default = default
        self.prompt_cache: PromptCacheModel | None = None
        # While set, every request is answered with this error instead of the queue.
        self.outage: Deferred | None = None
        self.in_flight = 0
        self.most_in_flight = 0

    def take(self, path: str, body: bytes = b"") -> Reply | None:
        with self.lock:
            chosen: Reply | Deferred | None = self.outage
            if chosen is None:
                for i, reply in enumerate(self.replies):
                    if reply.path is None or reply.path == path:
                        chosen = self.replies.pop(i)
                        break
            if chosen is None:
                chosen = self.default
            cache = self.prompt_cache
        if isinstance(chosen, Deferred):
            usage = cache.count(path, body) if cache is not None and chosen is not self.outage \
                else None
            return chosen.resolve(path, body, usage)
        return chosen

    def record(self, request: RecordedRequest) -> None:
        with self.lock:
            self.requests.append(request)
            self.lock.notify_all()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        pass

    def setup(self) -> None:
        if isinstance(self.request, ssl.SSLSocket):
            # The handshake runs here, on the connection's own thread, so a client that never
            # completes it cannot hold up the listener.
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def handle(self) -> None:
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self) -> None:
        self._serve()

    def do_POST(self) -> None:
        self._serve()

    def do_PUT(self) -> None:
        self._serve()

    def do_DELETE(self) -> None:
        self._serve()

    def _serve(self) -> None:
        body = self._read_body()
        state = self.server.state
        if self.path.startswith("/_"):
            self._control(body)
            return
        state.record(RecordedRequest(self.command, self.path, list(self.headers.items()), body,
                                     time.monotonic()))
        with state.lock:
            state.in_flight += 1
            state.most_in_flight = max(state.most_in_flight, state.in_flight)
        try:
            reply = state.take(self.path, body)
            if reply is None:
                reply = Reply.text(
                    f"fake provider: nothing scripted for {self.command} {self.path}", status=501)
            if reply.echo_headers:
                reply = _echo(reply, list(self.headers.items()))
            self._answer(reply)
        finally:
            with state.lock:
                state.in_flight -= 1

    def _control(self, body: bytes) -> None:
        state = self.server.state
        try:
            if self.command == "POST" and self.path == "/_script":
                replies = [Reply.from_json(r) for r in json.loads(body)["replies"]]
                with state.lock:
                    state.replies.extend(replies)
                self._answer(Reply.json({"queued": len(replies)}))
            elif self.command == "GET" and self.path == "/_requests":
                with state.lock:
                    log = [r.to_json() for r in state.requests]
                self._answer(Reply.json({"requests": log}))
            elif self.command == "POST" and self.path == "/_reset":
                with state.lock:
                    state.replies.clear()
                    state.requests.clear()
                self._answer(Reply.json({}))
            else:
                self._answer(Reply.text("unknown control request", status=404))
        except Exception as error:  # a bad script is the test's mistake: say what it was
            self._answer(Reply.text(f"bad control request: {error!r}", status=400))

    def _wait(self, seconds: float) -> None:
        if seconds > 0:
            self.server.state.stopping.wait(seconds)

    def _stall(self) -> None:
        """Holds the connection open until the client closes it or the server stops."""
        self.close_connection = True
        deadline = time.monotonic() + MAX_STALL_SECONDS
        sock = self.connection
        while time.monotonic() < deadline and not self.server.state.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.05)
            if readable:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        return
                except (OSError, ValueError):
                    return
                time.sleep(0.05)

    def _repeat(self, piece: bytes | str) -> None:
        """Sends `piece` as chunks until the client leaves (the write fails) or the server
        stops; bounded in time so that a client that never reads cannot keep it busy."""
        self.close_connection = True
        data = piece.encode("utf-8") if isinstance(piece, str) else piece
        chunk = b"%x\r\n%s\r\n" % (len(data), data)
        deadline = time.monotonic() + MAX_STALL_SECONDS
        try:
            while time.monotonic() < deadline and not self.server.state.stopping.is_set():
                self.wfile.write(chunk)
                self.wfile.flush()
        except (OSError, ValueError):
            pass

    def _drop(self) -> None:
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _answer(self, reply: Reply) -> None:
        if reply.stall_before_head:
            self._stall()
            return
        if reply.drop_before_head:
            self._drop()
            return
        self._wait(reply.head_delay)
        pieces = [p.encode("utf-8") if isinstance(p, str) else p for p in reply.pieces]
        data_pieces = [p for p in pieces if not isinstance(p, Pause)]
        names = {k.lower() for k, _ in reply.headers}
        raw = "content-length" in names or "transfer-encoding" in names
        chunked = not raw and (len(data_pieces) != 1 or len(pieces) != 1 or reply.end != "complete"
                               or reply.repeat is not None)
        self.send_response(reply.status)
        for key, value in reply.headers:
            self.send_header(key, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not raw:
            self.send_header("Content-Length", str(len(data_pieces[0])))
        self.end_headers()
        self.wfile.flush()
        first = True
        for piece in pieces:
            if isinstance(piece, Pause):
                self._wait(piece.seconds)
                continue
            if not first:
                self._wait(reply.delay)
            first = False
            if not piece:
                continue
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()
        if reply.repeat is not None:
            self._repeat(reply.repeat)
            return
        if reply.end == "stall":
            self._stall()
        elif reply.end == "close":
            self._drop()
        elif chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many clients connect at once in concurrency tests; the default backlog of 5 would make
    # the kernel drop and retry their connections.
    request_queue_size = 1024

    def __init__(self, state: _State, tls: ssl.SSLContext | None) -> None:
        self.state = state
        self.tls = tls
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self) -> tuple[socket.socket, Any]:
        sock, address = self.socket.accept()
        if self.tls is not None:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request: Any, client_address: Any) -> None:  # quiet
        pass


@dataclass
class TlsFiles:
    ca_file: Path
    cert_file: Path
    key_file: Path


def make_test_ca(directory: str | os.PathLike[str],
                 hosts: Sequence[str] = ("localhost", "127.0.0.1")) -> TlsFiles:
    """A certificate authority and a server certificate it signed, valid for `hosts` (names
    and IP addresses; the first is the certificate's common name), made with the `openssl`
    command line in `directory`."""
    if not hosts:
        raise ValueError("make_test_ca needs at least one host")
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)

    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, cwd=d, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=taskmill test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={hosts[0]}")
    names = ",".join(("IP:" if _is_ip(h) else "DNS:") + h for h in hosts)
    (d / "server.ext").write_text(
        f"subjectAltName={names}\n"
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
    )
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return TlsFiles(d / "ca.pem", d / "server.pem", d / "server.key")


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


class FakeProvider:
    """The fake server: a plain HTTP listener and, with `tls`, an HTTPS one, both on
    127.0.0.1 with ephemeral ports, sharing one queue of replies and one request log."""

    def __init__(self, tls: TlsFiles | None = None, *,
                 default: str | Reply | None = None) -> None:
        self._state = _State(text_reply(default) if isinstance(default, str) else default)
        self._tls_files = tls
        self._servers: list[_Server] = []
        self._threads: list[threading.Thread] = []

    # -- lifecycle ----------------------------------------------------------------------

    def start(self) -> "FakeProvider":
        self._servers.append(_Server(self._state, None))
        if self._tls_files is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self._tls_files.cert_file, self._tls_files.key_file)
            self._servers.append(_Server(self._state, context))
        for server in self._servers:
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                      daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def stop(self) -> None:
        self._state.stopping.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join()
        self._servers.clear()
        self._threads.clear()

    def __enter__(self) -> "FakeProvider":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # -- addresses ----------------------------------------------------------------------

    @property
    def port(self) -> int:
        return self._servers[0].server_address[1]

    @property
    def url(self) -> str:
        """The plain HTTP base URL, e.g. http://127.0.0.1:41234 (no trailing slash)."""
        return f"http://127.0.0.1:{self.port}"

    @property
    def tls_port(self) -> int:
        if len(self._servers) < 2:
            raise RuntimeError("this fake provider was started without TLS")
        return self._servers[1].server_address[1]

    @property
    def tls_url(self) -> str:
        return f"https://127.0.0.1:{self.tls_port}"

    @property
    def ca_file(self) -> Path:
        if self._tls_files is None:
            raise RuntimeError("this fake provider was started without TLS")
        return self._tls_files.ca_file

    # -- scripting ----------------------------------------------------------------------

    def script(self, *replies: Reply | Deferred) -> None:
        """Appends replies to the queue; each request takes the first one that fits."""
        with self._state.lock:
            self._state.replies.extend(replies)

    def reply(self, text: str | Sequence[str], *, delay: float = 0.0, input_tokens: int = 10,
              output_tokens: int = 5) -> "FakeProvider":
        """Queues a plain-text answer (it finishes a task without a schema)."""
        self.script(text_reply(text, delay=delay, input_tokens=input_tokens,
                               output_tokens=output_tokens))
        return self

    def reply_tool_call(self, name: str, arguments: Any = None, *, text: str | None = None,
                        delay: float = 0.0, input_tokens: int = 10,
                        output_tokens: int = 5) -> "FakeProvider":
        """Queues an answer that calls the tool `name` with `arguments` (a JSON object)."""
        self.script(tool_call_reply([(name, {} if arguments is None else arguments)], text=text,
                                    delay=delay, input_tokens=input_tokens,
                                    output_tokens=output_tokens))
        return self

    def reply_tool_calls(self, *calls: tuple[str, Any], delay: float = 0.0) -> "FakeProvider":
        """Queues one answer calling several tools: (name, arguments) pairs."""
        self.script(tool_call_reply(calls, delay=delay))
        return self

    def reply_finish(self, result: Any, *, delay: float = 0.0) -> "FakeProvider":
        """Queues an answer that finishes the task: a call of the `finish` tool with
        `result` as its arguments (for a task with a schema, the object it describes)."""
        return self.reply_tool_call("finish", result, delay=delay)

    def reply_error(self, status: int, message: str = "scripted failure", *,
                    delay: float = 0.0, retry_after: float | str | None = None) -> "FakeProvider":
        """Queues an HTTP error answer with the provider's error body (and a `retry-after`
        header when given)."""
        self.script(error_reply(status, message, delay=delay, retry_after=retry_after))
        return self

    def outage(self, status: int = 503, message: str = "scripted outage", *,
               retry_after: float | str | None = None) -> "FakeProvider":
        """From now on every request is answered with this error, whatever is queued, until
        `restore()`; status 0 drops each connection before answering instead."""
        failure = error_reply(status, message, retry_after=retry_after) if status else \
            Deferred(lambda openai, model, usage: Reply(drop_before_head=True))
        with self._state.lock:
            self._state.outage = failure
        return self

    def restore(self) -> "FakeProvider":
        """Ends an `outage`: requests take the queue again."""
        with self._state.lock:
            self._state.outage = None
        return self

    def simulate_prompt_cache(self, min_tokens: int = 1024) -> PromptCacheModel:
        """Reports usage from a model of the providers' prompt caches (PromptCacheModel)
        instead of the counts scripted answers name; returns the model."""
        model = PromptCacheModel(min_tokens)
        with self._state.lock:
            self._state.prompt_cache = model
        return model

    @property
    def most_in_flight(self) -> int:
        """The most requests this server was answering at one time."""
        with self._state.lock:
            return self._state.most_in_flight

    def provider(self, protocol: str = "anthropic", api_key: str = "test-key") -> "Provider":
        """A taskmill provider pointed at this server: "anthropic" or "openai"."""
        import taskmill

        if protocol == "anthropic":
            return taskmill.Anthropic(api_key, base_url=self.url)
        if protocol == "openai":
            return taskmill.OpenAi(api_key, base_url=self.url)
        raise ValueError(f'unknown protocol {protocol!r}: use "anthropic" or "openai"')

    def agent(self, protocol: str = "anthropic", model: str = "test-model") -> "Agent":
        """A new `Agent` on this server's `provider(protocol)` with the model `model`."""
        import taskmill

        return taskmill.Agent().provider(self.provider(protocol)).model(model)

    def environment(self, protocol: str = "anthropic") -> dict[str, str]:
        """The variables `Agent.from_env()` reads to reach this server."""
        prefix = "ANTHROPIC" if protocol == "anthropic" else "OPENAI"
        return {f"{prefix}_API_KEY": "test-key", f"{prefix}_BASE_URL": self.url,
                "MODEL": "test-model"}

    def pending(self) -> int:
        """Replies queued and not yet taken."""
        with self._state.lock:
            return len(self._state.replies)

    @property
    def requests(self) -> list[RecordedRequest]:
        """Every request received so far (control requests excepted), in arrival order."""
        with self._state.lock:
            return list(self._state.requests)

    def wait_for_requests(self, count: int, timeout: float = 5.0) -> list[RecordedRequest]:
        """Waits until at least `count` requests arrived; raises TimeoutError otherwise."""
        with self._state.lock:
            if not self._state.lock.wait_for(lambda: len(self._state.requests) >= count, timeout):
                raise TimeoutError(f"{len(self._state.requests)} of {count} requests arrived")
            return list(self._state.requests)

    def reset(self) -> None:
        with self._state.lock:
            self._state.replies.clear()
            self._state.requests.clear()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port-file", required=True,
                        help="where to write the JSON with the ports once listening")
    parser.add_argument("--tls", metavar="DIR",
                        help="also serve HTTPS, with a test CA and certificate made in DIR")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the parent went away)")
    args = parser.parse_args(argv)

    tls = make_test_ca(args.tls) if args.tls else None
    fake = FakeProvider(tls).start()
    info: dict[str, Any] = {"port": fake.port, "url": fake.url}
    if tls is not None:
        info.update(tls_port=fake.tls_port, tls_url=fake.tls_url, ca_file=str(tls.ca_file))
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        json.dump(info, f)
    os.replace(temporary, args.port_file)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        def watch_stdin() -> None:
            while os.read(0, 4096):
                pass
            done.set()

        threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.2):
        pass
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
