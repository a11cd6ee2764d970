"""What a run did, task by task: status, result, why it failed, token usage and cost.

Everything here is read from the Mill's own records (its tasks and its event log,
`events.jsonl` in the Mill directory, or the pool's log in its database), so it is the same
in the process that ran the tasks and in a later one that reopens the directory or pool.
"""

from __future__ import annotations

import asyncio
import threading
import warnings
from dataclasses import dataclass, field
from decimal import Decimal
from typing import TYPE_CHECKING, Any, Iterator

from ._usage import request_usage

if TYPE_CHECKING:
    from _taskmill import Mill

@dataclass(frozen=True)
class TaskUsage:
    """Tokens, requests and time one task (or a whole run) used.

    `input_tokens` counts every input token, the cached ones included; `cache_read_tokens`
    and `cache_write_tokens` are the parts of it read from or written to the provider's
    prompt cache. `duration` is in seconds, from the task's start to its end (or to now while
    it runs); `None` for a task that never started. `cost` is in US dollars, the sum of the
    `cost` its "request_finished" events carry (priced as each request ended, by the source
    `taskmill.set_price_source` sets: the price table of the optional package `genai-prices`
    unless the host set another); `None` when any of its requests has no price.
    """

    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    requests: int = 0
    duration: float | None = None
    cost: Decimal | None = None
    models: tuple[str, ...] = ()

    def __add__(self, other: TaskUsage) -> TaskUsage:
        durations = [d for d in (self.duration, other.duration) if d is not None]
        return TaskUsage(
            self.input_tokens + other.input_tokens,
            self.output_tokens + other.output_tokens,
            self.cache_read_tokens + other.cache_read_tokens,
            self.cache_write_tokens + other.cache_write_tokens,
            self.requests + other.requests,
            sum(durations) if durations else None,
            _add_costs(self, other),
            tuple(dict.fromkeys(self.models + other.models)),
        )


def _add_costs(a: TaskUsage, b: TaskUsage) -> Decimal | None:
    # A total is only given when every part that made requests has a price.
    if (a.requests and a.cost is None) or (b.requests and b.cost is None):
        return None
    if not a.requests and not b.requests:
        return None
    return (a.cost or Decimal(0)) + (b.cost or Decimal(0))


@dataclass
class _TaskTally:
    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    requests: int = 0
    cost: Decimal | None = Decimal(0)
    models: dict[str, None] = field(default_factory=dict)
    # The last thing that went wrong, as a short text, and the last schema complaint.
    problem: str | None = None
    schema_message: str | None = None


def _problem_text(name: str, data: dict[str, Any]) -> str | None:
    def suffix() -> str:
        kind, message = data.get("kind"), data.get("message")
        out = f" ({kind})" if isinstance(kind, str) else ""
        return out + (f": {message}" if isinstance(message, str) else "")

    if name == "request_failed":
        return "request failed" + suffix()
    if name == "policy_violated":
        return f"{data.get('policy', '?')} limit exceeded: {data.get('limit', '?')}"
    if name == "compaction_failed":
        return "compaction failed" + suffix()
    if name == "tool_call_failed":
        return f"{data.get('tool_name', 'a tool')} failed" + suffix()
    if name == "knowledge_failed":
        return "knowledge failed" + suffix()
    return None


class Ledger:
    """Reads the Mill's event log as it grows, through the engine's streaming reader (of a
    directory's file, or of a pool's log by sequence number), and keeps per-task totals.
    Not thread-safe: one reader at a time."""

    # Events taken from the reader at a time: the log is never held whole.
    _BATCH = 4096

    def __init__(self, source: str | Mill) -> None:
        """`source` is a Mill directory, or a Mill (whose directory or pool is read)."""
        self._pool: Mill | None = None
        if isinstance(source, str):
            self._dir = source
        else:
            self._dir = source.get_dir()
            if source.get_location().lower().startswith(("postgresql://", "postgres://")):
                self._pool = source
        self._offset = 0
        self.tasks: dict[str, _TaskTally] = {}
        self.statuses: dict[str, str] = {}
        self.agents: dict[str, str] = {}  # agent id -> what it did last
        self.notices: list[str] = []  # warnings and failures, as the log prints them
        self.unpriced: set[str] = set()
        self.unclaimable: dict[str, str | None] = {}  # task id -> the label nobody serves
        self.run_finished = False
        self.lock = threading.Lock()

    def _events(self) -> Iterator[Any]:
        from _taskmill import read_event_log

        while True:
            try:
                if self._pool is not None:
                    # The pool's own connection: the events this process logged are written
                    # before the read.
                    events, offset = self._pool.read_pool_events(self._offset, self._BATCH)
                else:
                    events, offset = read_event_log(self._dir, self._offset, self._BATCH)
            except OSError:
                return
            if offset == self._offset:
                return
            self._offset = offset
            yield from events

    def update(self) -> Ledger:
        with self.lock:
            for event in self._events():
                self._record({"name": event.get_name(), "data": event.get_data(),
                              "task_id": event.get_task_id(),
                              "agent_id": event.get_agent_id()})
        return self

    def _record(self, event: dict[str, Any]) -> None:
        name = event.get("name", event.get("event"))
        data = event.get("data")
        if not isinstance(name, str):
            return
        if not isinstance(data, dict):
            data = {}
        task_id = event.get("task_id") or ""
        agent_id = event.get("agent_id") or ""
        tally = self.tasks.setdefault(task_id, _TaskTally()) if task_id else None
        if name == "run_started":
            self.run_finished = False
        elif name == "run_finished":
            self.run_finished = True
        elif name == "task_created":
            self.statuses[task_id] = "todo"
        elif name == "task_started":
            self.statuses[task_id] = "in_progress"
            self.unclaimable.pop(task_id, None)
        elif name == "task_finished":
            self.statuses[task_id] = "finished"
        elif name == "task_failed":
            self.statuses[task_id] = "failed"
        elif name == "request_finished" and tally is not None:
            used = request_usage(data)
            tally.input_tokens += used.input_tokens
            tally.output_tokens += used.output_tokens
            tally.cache_read_tokens += used.cache_read_tokens
            tally.cache_write_tokens += used.cache_write_tokens
            tally.requests += 1
            model = used.model or "?"
            tally.models[model] = None
            if used.cost is None:
                self.unpriced.add(model)
                tally.cost = None
            elif tally.cost is not None:
                tally.cost += used.cost
        elif name == "schema_retried" and tally is not None:
            if isinstance(data.get("message"), str):
                tally.schema_message = data["message"]
        problem = _problem_text(name, data)
        if problem is not None and tally is not None:
            tally.problem = problem
            if name == "policy_violated" and tally.schema_message:
                tally.problem += f"; the last reply was refused: {tally.schema_message}"
        if agent_id:
            self.agents[agent_id] = _activity(name, task_id, data) or self.agents.get(agent_id, "")
        if name in ("request_failed", "task_failed", "policy_violated", "tool_call_failed",
                    "tasks_unclaimable", "compaction_failed"):
            who = " / ".join(p for p in (agent_id, task_id) if p) or "run"
            text = problem or name.replace("_", " ")
            if name == "tasks_unclaimable":
                raw_ids = data.get("task_ids")
                ids: list[Any] = raw_ids if isinstance(raw_ids, list) else []
                for i in ids:
                    self.unclaimable[str(i)] = data.get("label")
                label = data.get("label")
                text = (f"{len(ids)} task(s) wait for an agent "
                        + (f"labelled {label!r}" if label is not None else "without a label"))
            self.notices.append(f"{who}  {text}")
            del self.notices[:-5]

    # -- totals -------------------------------------------------------------------------

    def usage(self, task_id: str) -> TaskUsage:
        t = self.tasks.get(task_id)
        if t is None:
            return TaskUsage()
        return TaskUsage(t.input_tokens, t.output_tokens, t.cache_read_tokens,
                         t.cache_write_tokens, t.requests, None,
                         t.cost if t.requests else None, tuple(t.models))

    def total(self) -> TaskUsage:
        out = TaskUsage()
        for task_id in self.tasks:
            out = out + self.usage(task_id)
        return out

    def cost(self) -> Decimal | None:
        """Spent so far; None when any request's model has no price."""
        if self.unpriced:
            return None
        return sum((t.cost or Decimal(0) for t in self.tasks.values()), Decimal(0))


def _next_attempt(data: dict[str, Any]) -> str:
    """ " (2/10), next attempt at 12:03:04 in 4.2s": when the wait ends, in local time, so a
    view that shows it for a while stays right."""
    attempt, most = data.get("attempt"), data.get("max_attempts")
    out = f" ({attempt}/{most})" if isinstance(attempt, int) and isinstance(most, int) else ""
    at, wait = data.get("retry_at"), data.get("wait_ms")
    if isinstance(at, int) and not isinstance(at, bool):
        import time

        when = time.strftime("%H:%M:%S", time.localtime(at / 1000))
        out += f", next attempt at {when}"
        if isinstance(wait, int) and not isinstance(wait, bool):
            out += f" (waits {wait / 1000:.1f}s)"
    return out


def _activity(name: str, task_id: str, data: dict[str, Any]) -> str | None:
    if name == "request_started":
        return f"{task_id}: asking {data.get('model', 'the model')}"
    if name == "tool_call_started":
        return f"{task_id}: running {data.get('tool_name', 'a tool')}"
    if name == "request_retried":
        return f"{task_id}: retrying a request{_next_attempt(data)}"
    if name == "request_fell_back":
        return f"{task_id}: asking {data.get('fallback_model', 'a fallback')} instead"
    if name in ("task_finished", "task_failed"):
        return f"{task_id}: {name.split('_')[1]}"
    if name.startswith("compaction_"):
        return f"{task_id}: compacting"
    return None


# ---------------------------------------------------------------------------------------
# Outcomes


@dataclass(frozen=True)
class TaskOutcome:
    """One task at the end of a run."""

    id: str
    status: str
    label: str | None
    result: Any
    usage: TaskUsage
    # Why it did not finish: the last request failure or policy breach, or what kept it.
    reason: str | None
    errors: tuple[str, ...]
    # Its tool calls waiting for a person's approval (`PendingApproval` items).
    pending_approvals: tuple[Any, ...] = ()

    @property
    def ok(self) -> bool:
        return self.status == "finished"


class RunFailed(RuntimeError):
    """Raised by `RunOutcome.raise_for_failures`: lists every task that did not finish and
    why. `outcome` holds the whole `RunOutcome`."""

    def __init__(self, outcome: RunOutcome) -> None:
        self.outcome = outcome
        bad = outcome.failed + outcome.unfinished
        lines = [f"{len(bad)} of {len(outcome.tasks)} tasks did not finish "
                 f"(run: {outcome.reason or 'still running'}):"]
        lines += [f"  {t.id} {t.status}: {t.reason}" for t in bad]
        super().__init__("\n".join(lines))


@dataclass(frozen=True)
class RunOutcome:
    """Every task of a Mill with its status, result, reason and usage, in creation order,
    and why the run ended (`"drained"`, `"cancelled"`, `"policy_violated(...)"`)."""

    reason: str | None
    tasks: list[TaskOutcome]

    @property
    def pending_approvals(self) -> list[Any]:
        """Every tool call waiting for a person's approval (`PendingApproval` items: decide
        them with `approve()` / `deny(reason=...)`); their tasks are among `unfinished`."""
        return [a for t in self.tasks for a in t.pending_approvals]

    @property
    def results(self) -> list[Any]:
        """The results of the finished tasks, as `finish()` gives them."""
        return [t.result for t in self.tasks if t.ok and t.result is not None]

    @property
    def failed(self) -> list[TaskOutcome]:
        return [t for t in self.tasks if t.status == "failed"]

    @property
    def unfinished(self) -> list[TaskOutcome]:
        """Tasks still todo or in progress: the run ended before them, or nobody claims them."""
        return [t for t in self.tasks if t.status in ("todo", "in_progress")]

    @property
    def ok(self) -> bool:
        return not self.failed and not self.unfinished

    @property
    def usage(self) -> TaskUsage:
        total = TaskUsage()
        for t in self.tasks:
            total = total + t.usage
        return total

    def __getitem__(self, task_id: str) -> TaskOutcome:
        for t in self.tasks:
            if t.id == task_id:
                return t
        raise KeyError(task_id)

    def raise_for_failures(self) -> RunOutcome:
        """Raises `RunFailed` when a task failed or did not finish; returns self otherwise."""
        if not self.ok:
            raise RunFailed(self)
        return self


def _reason(task: Any, tally: _TaskTally | None, run_reason: str | None,
            unclaimable: dict[str, str | None], approvals: tuple[Any, ...] = ()) -> str | None:
    status = task.get_status()
    if status == "finished":
        return None
    if approvals and not task.is_cancelled() and status == "in_progress":
        calls = ", ".join(f"{a.tool} ({a.call_id})" for a in approvals)
        return f"waiting for approval of {calls}"
    problem = tally.problem if tally else None
    if status == "failed":
        return problem or "failed"
    if status == "todo" and task.get_id() in unclaimable:
        label = unclaimable[task.get_id()]
        return ("no agent serves its label " + repr(label) if label is not None
                else "no agent without a label is bound")
    if task.is_cancelled():
        return "cancelled"
    if run_reason and run_reason != "drained":
        text = f"the run ended ({run_reason})"
        return f"{text}; {problem}" if problem else text
    return problem or ("not started" if status == "todo" else "in progress")


def outcome(mill: Mill, *, cost_exceeded: bool = False) -> RunOutcome:
    """The outcome of `mill`'s tasks as they are now (use it after `await mill.finish()`)."""
    ledger = Ledger(mill).update()
    reason = "policy_violated(cost)" if cost_exceeded else mill.get_finish_reason()
    tasks = []
    now_ms = _now_ms()
    waiting: dict[str, list[Any]] = {}
    for approval in mill.pending_approvals():
        waiting.setdefault(approval.task_id, []).append(approval)
    for task in mill.get_tasks():
        tally = ledger.tasks.get(task.get_id())
        usage = ledger.usage(task.get_id())
        started = task.get_started_at()
        if started is not None:
            end = task.get_finished_at() or task.get_failed_at() or now_ms
            usage = TaskUsage(usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                              usage.cache_write_tokens, usage.requests,
                              max(0, end - started) / 1000, usage.cost, usage.models)
        errors = tuple(_problem_text(e.get_name(), _as_dict(e.get_data()))
                       or e.get_name() for e in task.get_errors())
        tasks.append(TaskOutcome(
            task.get_id(), task.get_status(), task.get_label(), task.get_result(), usage,
            _reason(task, tally, reason, ledger.unclaimable, tuple(waiting.get(task.get_id(), []))),
            errors, tuple(waiting.get(task.get_id(), []))))
    return RunOutcome(reason, tasks)


def _as_dict(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _now_ms() -> int:
    import time

    return int(time.time() * 1000)


def usage(mill: Mill) -> dict[str, TaskUsage]:
    """Usage per task id, for every task of `mill` (kept on disk or in the pool, so a reopened
    Mill has it)."""
    return {t.id: t.usage for t in outcome(mill).tasks}


# ---------------------------------------------------------------------------------------
# Awaiting a run


async def run(mill: Mill, *, max_cost: float | Decimal | None = None, progress: bool = False,
              raise_on_failure: bool = False) -> RunOutcome:
    """Run `mill` until nothing is left to do, then give back its `RunOutcome`.

    `max_cost` (US dollars, the `cost` the requests' events carry) ends the run like the
    policy's token limits do: once the requests finished so far cost that much, a
    "policy_violated" event with policy "cost" is emitted and the run stops; the reason
    reads "policy_violated(cost)". It is checked as requests finish, so a request in flight when
    the limit is reached still completes. `progress` shows a live view of the run on a
    terminal (needs `rich`). `raise_on_failure` raises `RunFailed` when a task failed or
    did not finish.
    """
    limit: Decimal | None = None
    if max_cost is not None:
        limit = Decimal(str(max_cost))
        if limit < 0:
            raise ValueError("max_cost must be a non-negative amount of US dollars")
        from _taskmill import get_price_source

        from . import _pricing

        source = get_price_source()
        if source is None:
            raise ValueError("max_cost needs a price source: taskmill.set_price_source(None) "
                             "turned pricing off")
        if source is _pricing.genai_price and not _pricing.available():
            raise ImportError("max_cost needs the optional package genai-prices: "
                              "pip install 'taskmill[cost]'")
    view = None
    if progress:
        from ._progress import show_progress

        view = show_progress(mill)
    exceeded = False
    watcher = None
    if limit is not None:
        watcher = asyncio.ensure_future(_watch_cost(mill, limit))
    try:
        await mill.finish()
    finally:
        if watcher is not None:
            watcher.cancel()
            try:
                exceeded = await watcher
            except asyncio.CancelledError:
                exceeded = _over(mill, limit)
        if view is not None:
            view.stop()
    result = outcome(mill, cost_exceeded=exceeded)
    if raise_on_failure:
        result.raise_for_failures()
    return result


def _over(mill: Mill, limit: Decimal | None) -> bool:
    if limit is None:
        return False
    return any(e.get_name() == "policy_violated" and _as_dict(e.get_data()).get("policy") == "cost"
               for e in mill.find_events("event.name = policy_violated"))


async def _watch_cost(mill: Mill, limit: Decimal) -> bool:
    from _taskmill import Event

    ledger = Ledger(mill)
    warned: set[str] = set()
    while True:
        ledger.update()
        for model in ledger.unpriced - warned:
            warnings.warn(f"no price is known for the model {model!r}: its requests do not "
                          "count against max_cost", RuntimeWarning, stacklevel=2)
            warned.add(model)
        spent = sum((t.cost or Decimal(0) for t in ledger.tasks.values()), Decimal(0))
        if spent >= limit:
            mill.emit_event(Event("policy_violated").data({
                "policy": "cost", "limit": float(limit), "kind": "cost",
                "message": f"{spent:.6f} USD spent of {limit} USD"}))
            mill.cancel()
            return True
        await asyncio.sleep(0.05)
