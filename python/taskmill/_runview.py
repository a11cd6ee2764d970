"""What a Mill directory or pool says about its runs, read without taking the directory's
lock.

The command line and the HTML report both read through here: tasks and their
conversations come from `Mill.open_readonly`, events from its queries or, when following a
growing log, from the engine's streaming reader of `events.jsonl` (`read_event_log`) or of
a pool's log by sequence number (`Mill.read_pool_events`). No
list of every event is ever held: the figures read only the events they count, through the
engine's index of the log. Token figures and costs are those of the "request_finished"
events (`_usage.request_usage`); a cost appears only where the events carry one.
"""

from __future__ import annotations

import contextlib
import json
import os
import time
from dataclasses import dataclass, field
from decimal import Decimal
from pathlib import Path
from typing import Any, Iterator

from _taskmill import Event, Mill, Query, Task, read_event_log, redact_url

from ._usage import cost_text, request_usage

# Matches every recorded event, in the order it was recorded.
ALL_EVENTS = "event.created >= 0"

# The events the failure lists, the timeline and the run figures show; the view keeps these
# (and the usage of "request_finished"), never the whole log.
NOTABLE = ("task_failed", "request_failed", "tool_call_failed", "knowledge_failed",
           "compaction_failed", "prompt_render_failed", "policy_violated", "tool_call_declined",
           "run_started", "run_finished")
FAILURES = frozenset(NOTABLE[:8])


def _in(field: str, values: list[str] | tuple[str, ...]) -> str:
    """`field IN ("a", "b")`: the values hold no double quote (MQL has no escapes)."""
    return f"{field} IN (" + ", ".join(f'"{v}"' for v in values) + ")"


# A view of a query's tasks reads the events of those tasks alone, up to this many.
_SCOPED_TASKS = 1000


class NotAMillDirectory(Exception):
    """The path holds no Mill directory."""


def is_pool_url(text: str | os.PathLike[str]) -> bool:
    """Whether `text` names a PostgreSQL pool rather than a directory (as the engine reads it)."""
    return isinstance(text, str) and text[:13].lower().startswith(("postgresql://", "postgres://"))


def check_location(path: str | os.PathLike[str]) -> Path | str:
    """A pool URL as it is, or the directory when it looks like a Mill's (`check_dir`)."""
    if is_pool_url(path):
        return os.fspath(path)
    return check_dir(path)


def display_location(location: Path | str) -> str:
    """A location as it may be shown: a pool URL without its password."""
    return redact_url(location) if isinstance(location, str) else str(location)


def check_dir(path: str | os.PathLike[str]) -> Path:
    """The directory, when it looks like a Mill's; raises NotAMillDirectory otherwise.

    Opening a path that is not one would make an empty listing look like an empty run."""
    if is_pool_url(path):
        # Not echoed: the URL may carry a password.
        raise NotAMillDirectory("a postgresql:// URL names a PostgreSQL pool, not a directory")
    p = Path(path)
    if not p.is_dir():
        raise NotAMillDirectory(f"{p}: no such directory")
    if not (p / "tasks").is_dir() and not (p / "events.jsonl").is_file():
        raise NotAMillDirectory(f"{p}: not a Mill directory (it has no tasks/ or events.jsonl)")
    return p


def compile_query(text: str | None) -> Query | None:
    """The compiled query, or None for none; raises ValueError with the parser's message."""
    if text is None or not text.strip():
        return None
    return Query(text)


@dataclass
class EventRow:
    """One recorded event as plain data."""

    name: str
    task_id: str = ""
    agent_id: str = ""
    label: str | None = None
    data: Any = field(default_factory=dict)
    created_at: int = 0

    @staticmethod
    def from_event(event: Event) -> "EventRow":
        return EventRow(event.get_name(), event.get_task_id(), event.get_agent_id(),
                        event.get_label(), event.get_data(), event.get_created_at())

    @staticmethod
    def from_json(value: Any) -> "EventRow | None":
        """Reads a log line's object the way the engine does, older forms included; None
        for one the engine would skip."""
        if not isinstance(value, dict):
            return None
        rest = {k: v for k, v in value.items() if k not in ("template", "directive")}
        created_at = rest.pop("created_at", 0)
        if not isinstance(created_at, int) or isinstance(created_at, bool) or created_at < 0:
            return None
        ids = []
        for key in ("agent_id", "task_id"):
            v = rest.pop(key, "")
            if not isinstance(v, str):
                return None
            ids.append(v)
        label = rest.pop("label", None)
        if label is not None and not isinstance(label, str):
            return None
        if "name" in rest:
            name = rest["name"]
            if not isinstance(name, str):
                return None
            data = rest.get("data", {})
        elif isinstance(rest.get("event"), str):
            name = rest.pop("event")
            data = rest["data"] if list(rest) == ["data"] else rest
        else:
            return None
        return EventRow(name, ids[1], ids[0], label, data, created_at)

    def to_json(self) -> dict[str, Any]:
        """The event log's form of the event (sorted keys, label only when set)."""
        out: dict[str, Any] = {"agent_id": self.agent_id, "created_at": self.created_at,
                               "data": self.data}
        if self.label is not None:
            out["label"] = self.label
        out["name"] = self.name
        out["task_id"] = self.task_id
        return out

    def log_line(self, color: bool = False) -> str | None:
        """The default log's line for the event, or None when it prints none."""
        event = Event(self.name).task_id(self.task_id).agent_id(self.agent_id)
        try:
            event.data(self.data)
        except (TypeError, ValueError):
            pass
        return event.log_line(color)

    def summary(self) -> str:
        """The log line, or the subject, name and payload for events the log leaves out."""
        line = self.log_line()
        if line is not None:
            return line
        subject = " / ".join(x for x in (self.agent_id, self.task_id) if x) or "run"
        text = f"  {subject}  {self.name}"
        if self.data not in ({}, None):
            # A tool's whole output can be megabytes; `show` and --json give it all.
            text += " " + preview(compact_json(self.data), 240)
        return text


@dataclass
class Usage:
    """Tokens and cost of a set of model requests. `cost` is the sum of the costs their
    events carry, and None when any of them has none: a partial sum would read as the
    whole."""

    input_tokens: int = 0
    output_tokens: int = 0
    requests: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    priced: Decimal = Decimal(0)  # the summed costs of the requests that carry one
    unpriced: int = 0  # requests without a cost

    def add(self, data: Any) -> None:
        """Counts one "request_finished" payload."""
        self.merge(Usage.of(data))

    @staticmethod
    def of(data: Any) -> "Usage":
        """The usage one "request_finished" payload reports."""
        used = request_usage(data)
        return Usage(used.input_tokens, used.output_tokens, 1, used.cache_read_tokens,
                     used.cache_write_tokens, used.cost or Decimal(0), int(used.cost is None))

    def merge(self, other: "Usage") -> None:
        self.input_tokens += other.input_tokens
        self.output_tokens += other.output_tokens
        self.requests += other.requests
        self.cache_read_tokens += other.cache_read_tokens
        self.cache_write_tokens += other.cache_write_tokens
        self.priced += other.priced
        self.unpriced += other.unpriced

    @property
    def cost(self) -> Decimal | None:
        return self.priced if self.requests and not self.unpriced else None

    @property
    def tokens(self) -> int:
        return self.input_tokens + self.output_tokens


def compact_json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def value_text(value: Any) -> str:
    """A task's content or result as text: a string as it is, anything else as JSON."""
    return value if isinstance(value, str) else compact_json(value)


def preview(value: Any, width: int) -> str:
    """One line of at most `width` characters."""
    text = " ".join(value_text(value).split())
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"


def now_ms() -> int:
    return int(time.time() * 1000)


def task_end(task: Task) -> int | None:
    return task.get_finished_at() or task.get_failed_at()


def task_duration_ms(task: Task, now: int | None = None) -> int | None:
    """From start to finish or failure; to now for a task still in progress."""
    start = task.get_started_at()
    if start is None:
        return None
    end = task_end(task)
    if end is None:
        if not task.is_in_progress():
            return None
        end = now if now is not None else now_ms()
    return max(end - start, 0)


def format_duration(ms: int | None) -> str:
    if ms is None:
        return ""
    if ms < 1000:
        return f"{ms}ms"
    s = ms / 1000
    if s < 60:
        return f"{s:.1f}s"
    m, s = divmod(int(s), 60)
    if m < 60:
        return f"{m}m{s:02d}s"
    h, m = divmod(m, 60)
    return f"{h}h{m:02d}m"


def format_time(ms: int) -> str:
    """Local wall-clock time with milliseconds."""
    t = time.localtime(ms / 1000)
    return time.strftime("%Y-%m-%d %H:%M:%S", t) + f".{ms % 1000:03d}"


def format_cost(cost: Decimal | str) -> str:
    amount = Decimal(cost)
    return f"${amount:.4f}" if amount < 1 else f"${amount:.2f}"


def approval_text(approval: Any) -> str | None:
    """How a decided or waiting call reads ("waiting for approval", "approved by ops",
    "denied: too risky"), or None for a call that needed no approval."""
    if not isinstance(approval, dict):
        return None
    state = approval.get("state")
    by = f" by {approval['by']}" if isinstance(approval.get("by"), str) else ""
    if state == "pending":
        return "waiting for approval"
    if state == "denied":
        reason = approval.get("reason")
        return f"denied{by}" + (f": {reason}" if isinstance(reason, str) and reason else "")
    if state in ("granted", "started"):
        return f"approved{by}, not finished"
    return f"approved{by}"


def failure_reason(event: EventRow) -> str:
    """The kind and message of a failure event, as one text."""
    d = event.data if isinstance(event.data, dict) else {}
    kind, message = d.get("kind"), d.get("message")
    parts = [event.name]
    if isinstance(d.get("tool_name"), str):
        parts.append(d["tool_name"])
    if isinstance(kind, str):
        parts.append(f"({kind})")
    text = " ".join(parts)
    if isinstance(message, str):
        text += ": " + message
    return text


class RunView:
    """The tasks and events of one Mill directory or pool, as they were when it was read."""

    def __init__(self, mill_dir: str | os.PathLike[str], query: str | None = None,
                 replies: bool = True, keep_open: bool = False) -> None:
        """With `replies` False, finished and failed tasks come without their conversations;
        with `keep_open`, the view keeps the directory open so that `with_replies` can read
        them one task at a time (close it, or use the view in a `with` block)."""
        # A pool URL (given whole to the engine, never shown) or the directory.
        self.source = check_location(mill_dir)
        # Where the run lives, as it may be shown.
        self.location = display_location(self.source)
        compiled = compile_query(query)
        self.task_usage: dict[str, Usage] = {}
        self.agent_usage: dict[str, Usage] = {}
        self.model_usage: dict[str, Usage] = {}
        self._mill: Mill | None = None
        mill = Mill.open_readonly(str(self.source))
        if keep_open:
            self._mill = mill
        with contextlib.ExitStack() as stack:
            if not keep_open:
                stack.enter_context(mill)
            # A listing spares reading every finished task's conversation.
            # Every task matches "task.created >= 0", in creation order as get_tasks gives.
            self.tasks: list[Task] = mill.find_tasks(
                compiled if compiled is not None else "task.created >= 0", replies=replies)
            # Folders left out because their task.json is gone: {"folder", "message"} each.
            self.damaged: list[dict[str, str]] = mill.get_damaged_tasks()
            # Read after the tasks, so every task listed has its events; each query reads
            # only the lines of its names, and of the tasks selected when there are few.
            scope = ""
            if compiled is not None and len(self.tasks) <= _SCOPED_TASKS:
                ids = [t.get_id() for t in self.tasks if '"' not in t.get_id()]
                if len(ids) == len(self.tasks):
                    scope = " AND " + _in("event.task_id", ids or ["-"])
            self.event_counts: dict[str, int] = mill.get_event_counts()

            # Visited, not listed: a long log has far more requests than anyone holds.
            def add_usage(event: Event) -> None:
                e = EventRow.from_event(event)
                u = Usage.of(e.data)
                for table, key in ((self.task_usage, e.task_id), (self.agent_usage, e.agent_id),
                                   (self.model_usage, _model(e))):
                    table.setdefault(key, Usage()).merge(u)

            mill.visit_events("event.name = request_finished" + scope, add_usage)
            self.notable: list[EventRow] = [EventRow.from_event(e)
                                            for e in mill.find_events(_in("event.name", NOTABLE)
                                                                      + scope)]
            first = mill.find_event("event.name = task_started ORDER BY event.created")
            self.first_task_started_at: int | None = (first.get_created_at() if first is not None
                                                      else None)
        self.read_at = now_ms()

    def with_replies(self, task: Task) -> Task:
        """The task with its conversation, read now when the view left it on disk."""
        if self._mill is None:
            return task
        return self._mill.get_task(task.get_id()) or task

    def close(self) -> None:
        if self._mill is not None:
            self._mill.close()
            self._mill = None

    def __enter__(self) -> RunView:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def event_total(self) -> int:
        """How many events the log held."""
        return sum(self.event_counts.values())

    @property
    def has_cost(self) -> bool:
        return any(u.cost is not None for u in self.task_usage.values())

    def usage(self, task_id: str) -> Usage:
        return self.task_usage.get(task_id, Usage())

    def total(self) -> Usage:
        out = Usage()
        for u in self.task_usage.values():
            out.merge(u)
        return out

    def task_row(self, task: Task, width: int = 60) -> dict[str, Any]:
        """The machine-readable row of a task."""
        u = self.usage(task.get_id())
        row: dict[str, Any] = {
            "id": task.get_id(),
            "label": task.get_label(),
            "status": task.get_status(),
            "assignee": task.get_assignee(),
            "reporter": task.get_reporter(),
            "created_at": task.get_created_at(),
            "started_at": task.get_started_at(),
            "finished_at": task.get_finished_at(),
            "failed_at": task.get_failed_at(),
            "duration_ms": task_duration_ms(task, self.read_at),
            "requests": u.requests,
            "input_tokens": u.input_tokens,
            "output_tokens": u.output_tokens,
            "errors": len(task.get_errors()),
            "result": task.get_result(),
        }
        if u.cost is not None:
            row["cost"] = cost_text(u.cost)
        return row

    def failures(self) -> list[EventRow]:
        """Every failure worth a reader's attention, in log order."""
        return [e for e in self.notable if e.name in FAILURES]

    def task_failure_reason(self, task: Task) -> str:
        """Why a failed task failed: its last recorded error, or the policy that stopped it."""
        tid = task.get_id()
        last: EventRow | None = None
        for e in self.notable:
            if e.task_id == tid and (e.name in ("request_failed", "policy_violated",
                                                "tool_call_failed", "compaction_failed")):
                last = e
        if last is None:
            return "failed"
        if last.name == "policy_violated" and isinstance(last.data, dict):
            return f"{last.data.get('policy')} limit exceeded: {last.data.get('limit')}"
        return failure_reason(last)

    def stats(self) -> dict[str, Any]:
        """Counts, tokens and times over the whole directory."""
        statuses = {"todo": 0, "in_progress": 0, "finished": 0, "failed": 0}
        for t in self.tasks:
            statuses[t.get_status()] = statuses.get(t.get_status(), 0) + 1
        counts = dict(self.event_counts)
        total = self.total()
        ends = [e.created_at for e in self.notable if e.name == "run_finished"]
        first = self.first_task_started_at
        last = max(ends) if ends else None
        out: dict[str, Any] = {
            "dir": self.location,
            "tasks": len(self.tasks),
            "statuses": statuses,
            "runs": counts.get("run_started", 0),
            "requests": total.requests,
            "input_tokens": total.input_tokens,
            "output_tokens": total.output_tokens,
            "tool_calls": counts.get("tool_call_started", 0),
            "failures": {k: counts[k] for k in sorted(counts) if k.endswith("_failed")},
            "retries": counts.get("request_retried", 0) + counts.get("schema_retried", 0),
            "first_task_started_at": first,
            "last_run_finished_at": last,
            "events": counts,
            "agents": {a: _usage_json(u) for a, u in sorted(self.agent_usage.items())},
            "models": {m: _usage_json(u) for m, u in sorted(self.model_usage.items())},
        }
        if total.cost is not None:
            out["cost"] = cost_text(total.cost)
        return out


def _model(e: EventRow) -> str:
    m = e.data.get("model") if isinstance(e.data, dict) else None
    return m if isinstance(m, str) else "?"


def _usage_json(u: Usage) -> dict[str, Any]:
    out: dict[str, Any] = {"requests": u.requests, "input_tokens": u.input_tokens,
                           "output_tokens": u.output_tokens}
    if u.cost is not None:
        out["cost"] = cost_text(u.cost)
    return out


class LogTail:
    """Reads the event log from a byte offset, one complete line at a time, through the
    engine's streaming reader.

    A line still being written (no newline yet) is left for the next read, so a reader
    beside a writing process never sees half an event."""

    # One read's bound in events: a log that grew by more is read over several calls.
    MAX_EVENTS = 4096

    def __init__(self, mill_dir: Path, offset: int = 0) -> None:
        self.dir = mill_dir
        self.path = mill_dir / "events.jsonl"
        self.offset = offset

    def size(self) -> int:
        try:
            return self.path.stat().st_size
        except OSError:
            return 0

    def read(self) -> Iterator[EventRow]:
        if self.size() < self.offset:
            # Replaced by a shorter file: start again from its beginning.
            self.offset = 0
        try:
            events, self.offset = read_event_log(str(self.dir), self.offset, self.MAX_EVENTS)
        except OSError:
            return
        for event in events:
            yield EventRow.from_event(event)


class PoolTail:
    """Reads a pool's event log by sequence number through a read-only Mill on the pool;
    `offset` is the number of the last event read. Going on from it never skips an event
    that committed late. Errors (a server gone) are raised as the engine gives them."""

    MAX_EVENTS = LogTail.MAX_EVENTS

    def __init__(self, mill: Mill, offset: int = 0) -> None:
        self.mill = mill
        self.offset = offset

    def read(self) -> Iterator[EventRow]:
        events, self.offset = self.mill.read_pool_events(self.offset, self.MAX_EVENTS)
        for event in events:
            yield EventRow.from_event(event)


def iter_log(location: Path | str) -> Iterator[EventRow]:
    """Every event of a directory's log in file order, or of a pool's log in its order,
    streamed."""
    if isinstance(location, Path):
        yield from _drain(LogTail(location))
        return
    with Mill.open_readonly(location) as mill:
        yield from _drain(PoolTail(mill))


def _drain(tail: LogTail | PoolTail) -> Iterator[EventRow]:
    while True:
        before = tail.offset
        yield from tail.read()
        if tail.offset == before:
            return
