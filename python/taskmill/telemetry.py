"""OpenTelemetry traces of a Mill's runs (the optional extra `taskmill[otel]`).

    from taskmill.telemetry import instrument
    instrument(mill)                     # spans go to the global tracer provider

One span per run, per task (an agent working it), per model request and per tool call,
with the GenAI semantic-convention attributes (`gen_ai.operation.name`,
`gen_ai.request.model`, `gen_ai.usage.input_tokens`, `gen_ai.usage.output_tokens`,
`gen_ai.response.finish_reasons`, `gen_ai.tool.name`, ...), and `taskmill.cost` (US dollars,
the `cost` of the request's event, summed on its task) where requests were priced. Retries,
repairs and failures are span events; a failed request, tool call or task also sets the
span's status to error.
Spans take their times from the events, so a trace shows the run as it happened.

The spans are built from the Mill's events by a handler, and, as with any handler, the
default log on standard error stops. `trace_log(dir)` builds the same spans afterwards
from a directory's event log.
"""

from __future__ import annotations

import os
import sys
import threading
from typing import Any

try:
    from opentelemetry import trace
    from opentelemetry.trace import Span, SpanKind, Status, StatusCode
except ImportError as e:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "taskmill.telemetry needs OpenTelemetry: pip install 'taskmill[otel]'") from e

from . import _runview as rv

__all__ = ["MillTracer", "instrument", "trace_log"]

_SCOPE = "taskmill"

# Events that only become span events, on the task's span (or the run's without a task).
_NOTES = {
    "request_retried", "schema_retried", "tool_call_repaired", "tool_call_declined",
    "policy_violated", "compaction_started", "compaction_finished", "compaction_failed",
    "knowledge_failed", "prompt_render_failed",
}
_ERROR_NOTES = {"compaction_failed", "knowledge_failed", "prompt_render_failed",
                "policy_violated"}


def _ns(ms: int) -> int:
    return ms * 1_000_000


def _attrs(data: Any, keys: tuple[str, ...]) -> dict[str, Any]:
    """The payload's scalar members under `taskmill.` names, for span events."""
    out: dict[str, Any] = {}
    if not isinstance(data, dict):
        return out
    for k in keys:
        v = data.get(k)
        if isinstance(v, (str, bool, int, float)):
            out["error.type" if k == "kind" else f"taskmill.{k}"] = v
    return out


class MillTracer:
    """Turns a Mill's events into spans. Safe to feed from several threads at once."""

    def __init__(self, tracer_provider: Any = None) -> None:
        from . import __version__

        self._tracer = trace.get_tracer(_SCOPE, __version__, tracer_provider=tracer_provider)
        self._lock = threading.Lock()
        self._run: Span | None = None
        self._tasks: dict[str, Span] = {}
        self._task_usage: dict[str, rv.Usage] = {}
        self._requests: dict[tuple[str, str], Span] = {}
        self._tools: dict[tuple[str, str], Span] = {}

    # -- feeding -------------------------------------------------------------------------

    def on_event(self, mill: Any, event: Any) -> None:
        """The Mill handler (`mill.on_event(tracer.on_event)`)."""
        name = event.get_name()
        # Streamed chunks come thousands a second and make no span.
        if name in ("text_chunk_received", "task_created", "turn_started"):
            return
        self.record(rv.EventRow.from_event(event))

    def record(self, e: rv.EventRow) -> None:
        """Takes one event into the trace."""
        with self._lock:
            handler = getattr(self, "_on_" + e.name, None)
            if handler is not None:
                handler(e)
            elif e.name in _NOTES:
                self._note(e)

    def end_open_spans(self, at_ms: int | None = None) -> None:
        """Ends every span still open (a run that never finished, a task left in
        progress), so that they are exported."""
        with self._lock:
            self._end_children(_ns(at_ms) if at_ms is not None else None)
            if self._run is not None:
                self._run.end(end_time=_ns(at_ms) if at_ms is not None else None)
                self._run = None

    # -- spans ---------------------------------------------------------------------------

    def _start(self, name: str, e: rv.EventRow, parent: Span | None, kind: SpanKind,
               attributes: dict[str, Any]) -> Span:
        context = trace.set_span_in_context(parent) if parent is not None else None
        return self._tracer.start_span(name, context=context, kind=kind, attributes=attributes,
                                       start_time=_ns(e.created_at))

    def _parent_of(self, e: rv.EventRow) -> Span | None:
        return self._tasks.get(e.task_id) or self._run

    def _end_children(self, end_ns: int | None) -> None:
        for group in (self._tools, self._requests):
            for span in group.values():
                span.set_attribute("taskmill.interrupted", True)
                span.end(end_time=end_ns)
            group.clear()
        for tid, span in self._tasks.items():
            span.set_attribute("taskmill.interrupted", True)
            self._set_usage(span, tid)
            span.end(end_time=end_ns)
        self._tasks.clear()

    def _set_usage(self, span: Span, task_id: str) -> None:
        u = self._task_usage.pop(task_id, None)
        if u is not None and u.requests:
            span.set_attribute("gen_ai.usage.input_tokens", u.input_tokens)
            span.set_attribute("gen_ai.usage.output_tokens", u.output_tokens)
            if u.cost is not None:
                span.set_attribute("taskmill.cost", float(u.cost))

    def _on_run_started(self, e: rv.EventRow) -> None:
        if self._run is not None:
            self._end_children(_ns(e.created_at))
            self._run.end(end_time=_ns(e.created_at))
        self._run = self._start("taskmill run", e, None, SpanKind.INTERNAL,
                                {"gen_ai.operation.name": "workflow"})

    def _on_run_finished(self, e: rv.EventRow) -> None:
        end = _ns(e.created_at)
        self._end_children(end)
        if self._run is None:
            return
        outcome = e.data.get("outcome") if isinstance(e.data, dict) else None
        if isinstance(outcome, dict) and "policy_violated" in outcome:
            text = f"policy_violated({outcome['policy_violated']})"
            self._run.set_status(Status(StatusCode.ERROR, f"{outcome['policy_violated']} limit exceeded"))
        else:
            text = outcome if isinstance(outcome, str) else rv.compact_json(outcome)
        self._run.set_attribute("taskmill.run.outcome", text)
        self._run.end(end_time=end)
        self._run = None

    def _on_task_started(self, e: rv.EventRow) -> None:
        old = self._tasks.pop(e.task_id, None)
        if old is not None:
            old.end(end_time=_ns(e.created_at))
        attributes: dict[str, Any] = {
            "gen_ai.operation.name": "invoke_agent",
            "gen_ai.agent.id": e.agent_id,
            "gen_ai.agent.name": e.agent_id,
            "taskmill.task.id": e.task_id,
        }
        if e.label is not None:
            attributes["taskmill.task.label"] = e.label
        self._tasks[e.task_id] = self._start(f"invoke_agent {e.agent_id}", e, self._run,
                                             SpanKind.INTERNAL, attributes)

    def _end_task(self, e: rv.EventRow, status: Status) -> None:
        span = self._tasks.pop(e.task_id, None)
        if span is None:
            return
        # A task that ends with calls still open (cancelled, or stopped by a limit).
        for group, at in ((self._tools, 0), (self._requests, 1)):
            for key in [k for k in group if k[at] == e.task_id]:
                group.pop(key).end(end_time=_ns(e.created_at))
        span.set_attribute("taskmill.task.status", e.name.removeprefix("task_"))
        self._set_usage(span, e.task_id)
        span.set_status(status)
        span.end(end_time=_ns(e.created_at))

    def _on_task_finished(self, e: rv.EventRow) -> None:
        self._end_task(e, Status(StatusCode.OK))

    def _on_task_failed(self, e: rv.EventRow) -> None:
        span = self._tasks.get(e.task_id)
        if span is not None:
            span.add_event("task_failed", timestamp=_ns(e.created_at))
        self._end_task(e, Status(StatusCode.ERROR, "task failed"))

    def _on_request_started(self, e: rv.EventRow) -> None:
        model = e.data.get("model") if isinstance(e.data, dict) else None
        attributes: dict[str, Any] = {"gen_ai.operation.name": "chat"}
        if isinstance(model, str):
            attributes["gen_ai.request.model"] = model
        key = (e.agent_id, e.task_id)
        old = self._requests.pop(key, None)
        if old is not None:
            old.end(end_time=_ns(e.created_at))
        self._requests[key] = self._start(f"chat {model}" if model else "chat", e,
                                          self._parent_of(e), SpanKind.CLIENT, attributes)

    def _request_span(self, e: rv.EventRow) -> Span:
        """The open request span of the event's agent and task, or a new one for a failure
        that came without a start."""
        span = self._requests.pop((e.agent_id, e.task_id), None)
        if span is None:
            self._on_request_started(e)
            span = self._requests.pop((e.agent_id, e.task_id))
        return span

    def _on_request_finished(self, e: rv.EventRow) -> None:
        span = self._request_span(e)
        d = e.data if isinstance(e.data, dict) else {}
        if isinstance(d.get("model"), str):
            span.set_attribute("gen_ai.response.model", d["model"])
        used = rv.Usage.of(d)
        if isinstance(d.get("usage"), dict):
            span.set_attribute("gen_ai.usage.input_tokens", used.input_tokens)
            span.set_attribute("gen_ai.usage.output_tokens", used.output_tokens)
        if isinstance(d.get("finish_reason"), str):
            span.set_attribute("gen_ai.response.finish_reasons", [d["finish_reason"]])
        if used.cost is not None:
            span.set_attribute("taskmill.cost", float(used.cost))
        self._task_usage.setdefault(e.task_id, rv.Usage()).merge(used)
        span.end(end_time=_ns(e.created_at))

    def _on_request_failed(self, e: rv.EventRow) -> None:
        span = self._request_span(e)
        self._fail(span, e, ("kind", "message"))

    def _on_request_retried(self, e: rv.EventRow) -> None:
        span = self._requests.get((e.agent_id, e.task_id))
        if span is None:
            self._note(e)
            return
        span.add_event("request_retried", timestamp=_ns(e.created_at),
                       attributes=_attrs(e.data, ("attempt", "max_attempts", "kind", "message")))

    def _on_tool_call_started(self, e: rv.EventRow) -> None:
        d = e.data if isinstance(e.data, dict) else {}
        tool, call_id = str(d.get("tool_name", "?")), str(d.get("call_id", ""))
        attributes = {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": tool,
                      "gen_ai.tool.call.id": call_id, "gen_ai.agent.id": e.agent_id}
        self._tools[(e.task_id, call_id)] = self._start(f"execute_tool {tool}", e,
                                                        self._parent_of(e), SpanKind.INTERNAL,
                                                        attributes)

    def _tool_span(self, e: rv.EventRow) -> Span | None:
        d = e.data if isinstance(e.data, dict) else {}
        return self._tools.pop((e.task_id, str(d.get("call_id", ""))), None)

    def _on_tool_call_finished(self, e: rv.EventRow) -> None:
        span = self._tool_span(e)
        if span is None:
            return
        d = e.data if isinstance(e.data, dict) else {}
        if isinstance(d.get("output_path"), str):
            span.set_attribute("taskmill.tool.output_path", d["output_path"])
        span.set_status(Status(StatusCode.OK))
        span.end(end_time=_ns(e.created_at))

    def _on_tool_call_failed(self, e: rv.EventRow) -> None:
        span = self._tool_span(e)
        if span is None:
            self._note(e)
            return
        self._fail(span, e, ("kind", "message"))

    def _fail(self, span: Span, e: rv.EventRow, keys: tuple[str, ...]) -> None:
        d = e.data if isinstance(e.data, dict) else {}
        if isinstance(d.get("kind"), str):
            span.set_attribute("error.type", d["kind"])
        span.add_event(e.name, timestamp=_ns(e.created_at), attributes=_attrs(d, keys))
        message = d.get("message")
        span.set_status(Status(StatusCode.ERROR, message if isinstance(message, str) else e.name))
        span.end(end_time=_ns(e.created_at))

    def _note(self, e: rv.EventRow) -> None:
        span = self._parent_of(e)
        if span is None:
            return
        keys = ("policy", "limit", "attempt", "max_attempts", "kind", "message", "tool_name",
                "call_id", "trigger", "total", "action", "slug", "expression")
        span.add_event(e.name, timestamp=_ns(e.created_at), attributes=_attrs(e.data, keys))


def instrument(mill: Any, tracer_provider: Any = None, *, keep_log: bool = False) -> MillTracer:
    """Traces the Mill's runs from now on, into `tracer_provider` (the global one when
    None). Registering the handler stops the default log on standard error, as any
    handler does; `keep_log=True` prints its lines all the same."""
    tracer = MillTracer(tracer_provider)
    if keep_log:
        color = sys.stderr.isatty() and "NO_COLOR" not in os.environ

        def handler(m: Any, event: Any) -> None:
            line = event.log_line(color)
            if line is not None:
                print(line, file=sys.stderr, flush=True)
            tracer.on_event(m, event)

        mill.on_event(handler)
    else:
        mill.on_event(tracer.on_event)
    return tracer


def trace_log(mill_dir: str | os.PathLike[str], tracer_provider: Any = None) -> MillTracer:
    """Builds the spans of every run a directory's event log (or a pool's, given its
    postgresql:// URL) holds, after the fact; spans still open at the log's end are ended at
    its last event."""
    tracer = MillTracer(tracer_provider)
    last = 0
    for row in rv.iter_log(rv.check_location(mill_dir)):
        tracer.record(row)
        last = max(last, row.created_at)
    tracer.end_open_spans(last or None)
    return tracer
