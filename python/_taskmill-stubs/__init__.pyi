"""
taskmill: language-model agents working through a shared pool of tasks.
"""

from collections.abc import (
    Awaitable,
    Callable,
    Iterable,
    Mapping,
    Sequence
)
from decimal import Decimal
import enum
from typing import (
    Any,
    Final,
    Literal,
    Self,
    TypeAlias,
    TypeVar,
    overload
)


_T = TypeVar("_T")
# A value with a JSON form (read-only containers, so that dict[str, int] fits).
_JsonValue: TypeAlias = None | bool | int | float | str | Sequence["_JsonValue"] | Mapping[str, "_JsonValue"]
# What `Agent.tool` takes: a built-in tool, a tool handle, a `@tool` function, or a tool
# server.
_ToolLike: TypeAlias = "Tool | CommandTool | FetchTool | McpServer | Callable[..., Any]"
# A task's content, or a Task.
_TaskLike: TypeAlias = "_JsonValue | Task"

class Agent:
    """
    Use an LLM and registered tools to complete tasks claimed from a `Mill`.
    """

    def __init__(self) -> None: ...

    @staticmethod
    def from_env() -> Agent:
        """Create an agent with the provider and model from the environment."""

    def role(self, role: str) -> Self:
        """Define who the agent is and how it should work."""

    def label(self, label: str) -> Self:
        """
        Restrict the agent to tasks carrying this label, and name it after
        the label. Calling it twice replaces the label.
        """

    def dir(self, dir: str) -> Self:
        """Set the directory the agent has access to."""

    def model(self, model: str | Model) -> Self:
        """
        Set the model, by name or as a `Model` carrying a context window size
        and a reasoning level.
        """

    def provider(self, provider: Provider) -> Self:
        """Define the LLM provider."""

    def tool(self, tool: _ToolLike) -> Self:
        """
        Register a tool the agent may call, either a built-in such as
        `ReadFileTool()` or a `@tool`-decorated function, or an `McpServer`, whose tools
        the agent then takes.
        """

    def tools(self, tools: Iterable[_ToolLike] | McpServer) -> Self:
        """
        Register several tools the agent may call, or the tools of one
        `McpServer`.
        """

    def requires_approval(self, name: str, when: Callable[[dict[str, Any]], bool] | None = None) -> Self:
        """
        Make the calls of the tool named `name` wait for a person's approval:
        all of them, or those for which `when(arguments)` is true. Works for any
        tool the agent has, built-in, Python or a tool server's. See
        `Mill.pending_approvals`.
        """

    def knowledge(self, store: Knowledge) -> Self:
        """Share a knowledge store and register its knowledge tool."""

    def template(self, key: str, value: str) -> Self:
        """
        Insert or replace a shared template through this agent's Mill.

        New tasks use the value before their first request. Corrective templates,
        including custom event responses, use the same shared values.
        """

    def templates(self, variables: dict[str, str]) -> Self:
        """Insert or replace shared templates together through the agent's Mill."""

    def confine_files(self, confined: bool = True) -> Self:
        """
        Keep the file tools inside the agent's directory.

        Paths are resolved, symbolic links included, before each read, write,
        edit, listing, glob or grep; one that leads outside fails the call.
        Off by default: the tools reach wherever the process may.
        """

    def fallback(self, provider: Provider, model: str | Model | None = None) -> Self:
        """
        Add a provider and model to send a request to when the ones before
        it gave up on it, after their retries, for a rate limit, an overload,
        a server error or a lost connection. Fallbacks are tried in the order
        added; `model` None means the agent's own. Errors no other provider
        would answer differently (a bad key, a conversation too long for the
        model, a refusal) fail the request as before.
        """

    def prompt_cache(self, enabled: bool = True) -> Self:
        """
        Shape requests for the provider's prompt cache (on by default).

        Anthropic: cache breakpoints after the tools, the role and the
        conversation so far, which the next request reads at a tenth of the
        input price (writing them costs a quarter more). OpenAI: a prompt
        cache key per task. `prompt_cache(False)` sends requests without either.
        """

    def interactive(self) -> Self:
        """
        Let the agent wait for new instructions to keep a task in-progress.

        It gets no `FinishTool()`; the host closes the task with
        `set_task_finished(id, result)`.
        """

    def add_task(self, task: _TaskLike) -> str:
        """
        Submit a task and return its task ID.

        A `str` is the task itself. A `Task` carries a custom label or schema
        with it. Call it as often as you like: one agent can work on many tasks.
        """

    def get_id(self) -> str:
        """The id the agent works under, taken the first time it is read."""

    def start(self) -> Mill:
        """
        Begin processing tasks, and hand back the Mill so results,
        waiting, and cancellation stay one call away.

        An agent without a provider or a model raises here.
        """

    def finish(self) -> Awaitable[list[Any]]:
        """
        Wait for every task to be done, then give back every result in
        creation order. Awaitable.
        """

    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[Any]:
        """
        Wait for the matching tasks to be done, then give back the first result
        in query order. `None` means no matching task finished with a result.
        Awaitable.

        `output_type` (a Pydantic model, a dataclass or a TypedDict) builds each result as that
        type, after checking it against the type's schema; a result that does not fit raises
        SchemaError naming its task.
        """
    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[_T | None]: ...

    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[list[Any]]:
        """
        Wait for matching tasks in the bound Mill, starting automatically. Awaitable.

        `output_type` (a Pydantic model, a dataclass or a TypedDict) builds each result as that
        type, after checking it against the type's schema; a result that does not fit raises
        SchemaError naming its task.
        """
    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[list[_T]]: ...

    @property
    def id(self) -> str: ...

class Condition:
    """Release agents and tasks when an MQL query matches."""

    def __init__(self, query: str | Query) -> None: ...

    def times(self, times: int | None) -> Self:
        """
        Set how many times this condition may activate per run.

        `None` or zero allows every matching event.
        """

    def agent(self, agent: Agent) -> Self:
        """Add an agent to activate when the condition matches."""

    def agents(self, agents: Iterable[Agent]) -> Self:
        """Add agents to activate when the condition matches."""

    def task(self, task: _TaskLike) -> Self:
        """Add a task to create when the condition matches."""

    def tasks(self, tasks: Iterable[_TaskLike]) -> Self:
        """Add tasks to create when the condition matches."""

class PendingApproval:
    """
    A tool call waiting for a person's approval: from `Mill.pending_approvals()`
    or an `on_approval` handler.
    """

    @property
    def task_id(self) -> str:
        """The task whose call it is."""

    @property
    def call_id(self) -> str:
        """The call's id, as the model gave it."""

    @property
    def tool(self) -> str:
        """The name of the tool called."""

    @property
    def arguments(self) -> Any:
        """The call's arguments, as the model gave them."""

    @property
    def requested_at(self) -> int:
        """When the call started waiting, in milliseconds since the epoch."""

    def approve(self, *, by: str | None = None) -> None:
        """`Mill.approve` for this call."""

    def deny(self, *, reason: str | None = None, by: str | None = None) -> None:
        """`Mill.deny` for this call."""

    def __repr__(self) -> str: ...

class Mill:
    """
    The core data structure of taskmill, coordinating complex work across
    agents.
    """

    def __init__(self, mill_dir: str | None = None, *, lease_timeout: float | None = None) -> None:
        """
        Open the Mill directory `mill_dir` (`.taskmill` when None, read when
        the first task is added). One process at a time writes a directory:
        another process gets a RuntimeError naming the holder's pid, while
        Mill objects of the same process share it. `close()` gives it back.

        A `postgresql://` URL (with `pool=NAME`) opens a pool that any number of
        processes share instead. A claimed task is held under a lease of
        `lease_timeout` seconds (default 30), renewed while the process lives;
        a process that dies loses its claims that long after, and any worker
        of the pool takes them up.
        """

    @staticmethod
    def open_readonly(mill_dir: str) -> Mill:
        """
        Read a Mill directory without taking it: no lock, nothing written, so
        it works while another process runs it. The tasks, results and events
        are those on disk at the call. Adding, finishing and running raise.
        """

    def close(self) -> None:
        """
        End a running run (its requests cancelled, its threads joined), then give
        the directory back to other processes. Reading stays possible; adding,
        finishing and running raise. Calling it again does nothing.
        """

    def __enter__(self) -> Self: ...

    def __exit__(self, *args: object) -> Literal[False]: ...

    def __aenter__(self) -> Awaitable[Self]: ...

    def __aexit__(self, *args: object) -> Awaitable[Literal[False]]: ...

    def add_task(self, task: _TaskLike) -> str:
        """
        Submit a task and return its task ID.

        A string is the task itself. A `Task` carries a custom label or schema.
        """

    def add_reply(self, id: str, content: str) -> Self:
        """Add a reply to a task and start its next turn."""

    def emit_event(self, event: Event) -> Event:
        """Publish an event and return what every observer saw."""

    def set_task_finished(self, id: str, result: _JsonValue) -> None:
        """
        Finish a task with a result, from outside the execution.

        Without a schema, `result` may be any JSON-compatible value. Raises
        when the ID is unknown, or when the result misses the task's schema.
        """

    def set_task_failed(self, id: str) -> None:
        """
        Fail a task, from outside the execution. Raises when the ID is unknown.
        """

    def set_policy(self, policy: Policy) -> Self:
        """Set execution limits and retry settings."""

    def limit(self, provider: Provider, model: str | None = None, *, requests_per_minute: int | None = None, tokens_per_minute: int | None = None, concurrent_requests: int | None = None, shared: bool = False) -> Self:
        """
        Share a request budget among the Mill's agents.

        Requests to `provider`'s endpoint (its base URL and key), for `model` or
        for every model when it is None, wait until they fit: at most
        `requests_per_minute` started, `tokens_per_minute` sent (estimated,
        then settled with the provider's count) and `concurrent_requests` in
        flight. Calling it again replaces that limit; no budgets removes it.
        A 429 with retry-after pauses every agent on the endpoint, limit or not.

        On a postgresql:// pool, `shared=True` charges the per-minute
        budgets and the endpoint's pauses in the pool, so that every process
        that sets the same limit shares them; requests in flight stay counted
        per process.
        """

    def get_policy(self) -> Policy:
        """Get the execution limits and retry settings in force."""

    def get_dir(self) -> str:
        """Get the session directory."""

    def get_location(self) -> str:
        """
        Get where the Mill keeps its state, as it may be shown: its directory,
        or its pool's URL with the password replaced by `***`.
        """

    def read_pool_events(self, after: int = 0, limit: int = 4096) -> tuple[list[Event], int]:
        """
        Read a pool's event log after the event numbered `after` (0: from the
        start), at most `limit` events, in the log's order: gives the events
        and the number to read on from. Going on from that number never
        skips an event that committed late. Raises UsageError on a Mill
        directory.
        """

    def get_damaged_tasks(self) -> list[dict[str, str]]:
        """
        Get the task folders opening left out: each a dict with `folder`
        ("tasks/t-3") and `message` ("task.json is missing; replies.jsonl,
        result.json remain"). Opening also emits a `task_damaged` warning for
        each.
        """

    def on_event(self, handler: Callable[[Mill, Event], object]) -> Self:
        """
        Read every event as it is emitted. It replaces the handler that prints to
        stderr.

        The Mill arrives first, so a handler files follow-up work with
        `mill.add_task(..)` and selects tasks and results with `mill.find_*`.
        """

    def on_result(self, handler: Callable[[Mill, Task, Any], object]) -> Self:
        """
        Read every finished task together with its result, already validated
        against the task's schema.
        """

    def get_task(self, id: str) -> Task | None:
        """Get one task by ID."""

    def get_tasks(self) -> list[Task]:
        """Get every task in creation order."""

    def on_task(self, handler: Callable[[Mill, Event, Task], object]) -> Self:
        """Read a task as it starts, finishes, or fails."""

    def edit_replies(self, id: str, editor: Callable[[list[Reply]], list[Reply] | None]) -> Self:
        """
        Rewrite one task's replies now, without sending a request.

        Your function receives the current replies and returns the new ones, or
        `None` to change nothing. A task that does not exist changes nothing.
        Raising, or returning anything but a list of `Reply`, raises here: this
        call has a Python frame to unwind into, so it does not guess.

        The editor runs while the task table is locked, so it must not call the
        Mill (`get_task`, `add_task`, ...): such a call raises RuntimeError.
        """

    def cancel(self) -> Self:
        """Take every task off the Mill, which ends the run."""

    def add_agent(self, agent: Agent) -> Self:
        """
        Add an agent to this Mill, moving any tasks it queued on its
        own across first.
        """

    def add_condition(self, condition: Condition) -> str:
        """Add a runtime MQL condition and return its assigned ID."""

    def set_template(self, key: str, value: str) -> Self:
        """
        Insert or replace a shared prompt, corrective, or custom event template.
        """

    def set_templates(self, variables: dict[str, str]) -> Self:
        """Insert or replace multiple shared templates together."""

    def get_model_for_agent(self, agent_id: str) -> str | None:
        """
        Get the model that agent runs, or `None` when no agent of that name is
        added.
        """

    def find_tasks(self, query: str | Query | Callable[[Task], bool], *, replies: bool = True) -> list[Task]:
        """
        Get tasks selected directly, through events, or through joined rows.
        A callable always receives a task.

        With `replies=False`, finished and failed tasks loaded from the directory come
        without their conversations (their replies read empty), which spares reading a
        file per task when you only list them.
        """

    def find_task(self, query: str | Query | Callable[[Task], bool]) -> Task | None:
        """
        Get the first task selected directly or through a matching event.
        A callable always receives a task.
        """

    def find_events(self, query: str | Query | Callable[[Event], bool]) -> list[Event]:
        """
        Get events selected directly, through tasks, or through joined rows.
        A callable always receives an event.
        """

    def visit_events(self, query: str | Query | Callable[[Event], bool], visitor: Callable[[Event], object]) -> None:
        """
        Call `visitor` with each event find_events would give, in the same order,
        without holding them all: a query without ORDER BY is read from the log as it
        goes. The visitor stops the reading by returning False.
        """

    def find_event(self, query: str | Query | Callable[[Event], bool]) -> Event | None:
        """
        Get the first event selected directly or through a matching task.
        A callable always receives an event.
        """

    def get_results(self) -> list[Any]:
        """Get the result of every finished task, in creation order."""

    def find_results(self, query: str | Query | Callable[[Task], bool]) -> list[Any]:
        """
        Get results selected through matching tasks, events, or joined rows, in
        source-query order. A callable receives a task. Status defaults to
        `"finished"` unless the query names one.
        """

    def find_result(self, query: str | Query | Callable[[Task], bool]) -> Any:
        """Get the first result selected through a matching task or event."""

    def cancel_tasks(self, query: str | Query | Callable[[Task], bool]) -> Self:
        """Take every matching task off the Mill. Accepts a Query or callable."""

    def start(self) -> Self:
        """
        Begin processing tasks, on a background task. An empty Mill keeps the
        run alive; calling this while one is under way does nothing.
        """

    def get_finish_reason(self) -> str | None:
        """Get why the last run ended, or `None` while one is still going."""

    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[list[Any]]:
        """
        Wait for the matching tasks to be done, then give back their results
        in query order. Accepts a Query or callable. Awaitable.

        `output_type` (a Pydantic model, a dataclass or a TypedDict) builds each result as that
        type, after checking it against the type's schema; a result that does not fit raises
        SchemaError naming its task.
        """
    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[list[_T]]: ...

    def finish(self) -> Awaitable[list[Any]]:
        """
        Wait for every task to be done, then give back every result in
        creation order. Awaitable.
        """

    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[Any]:
        """
        Wait for the matching tasks to be done, then give back the first result
        in query order. `None` means no matching task finished with a result.
        Awaitable.

        `output_type` (a Pydantic model, a dataclass or a TypedDict) builds each result as that
        type, after checking it against the type's schema; a result that does not fit raises
        SchemaError naming its task.
        """
    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[_T | None]: ...

    def pending_approvals(self) -> list[PendingApproval]:
        """
        Get every tool call waiting for a person's approval, by task in creation
        order, then in call order.
        """

    def approve(self, task_id: str, call_id: str, *, by: str | None = None) -> None:
        """
        Approve a call waiting for approval: the task's agent runs it once and
        the model reads its result. `by` names who decided (in the
        `approval_granted` event and the report). Raises `TaskNotFoundError` for
        an unknown task and `TaskError` for a call that is not waiting
        (unknown, already decided, or its task is over); nothing is changed then.
        """

    def deny(self, task_id: str, call_id: str, *, reason: str | None = None, by: str | None = None) -> None:
        """
        Deny a call waiting for approval: it does not run, and the model reads
        a refusal with `reason` as the call's result. Errors as `approve`.
        """

    def on_approval(self, handler: Callable[[Mill, PendingApproval], object]) -> Self:
        """
        Read each tool call as it starts waiting for approval, with the Mill:
        `handler(mill, approval)`. The handler may decide it at once with
        `approval.approve()` or `approval.deny(reason=...)`, or leave it waiting.
        """

    def on_approval_async(self, handler: Callable[[Mill, PendingApproval], Awaitable[object]]) -> Self:
        """
        Read each tool call as it starts waiting for approval, in an `async def`
        that `finish` waits for before it returns, on the terms `on_event_async`
        sets: `await handler(mill, approval)`.
        """

    def on_event_async(self, handler: Callable[[Mill, Event], Awaitable[object]]) -> Self:
        """
        Read every event as it is emitted, in an `async def` that `finish` waits
        for before it returns. It runs on the event loop awaiting `finish`, so
        work that has to stay serialized against the caller's own, such as a
        commit, can be; `on_event` runs on an agent thread and cannot await.

        Every kind reaches it, streamed reply chunks included, and each event
        waits in memory until a `finish` drains it.

        Handlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.
        They MUST NOT call these methods themselves: that waits forever on
        the handler they are running inside.
        """

    def on_result_async(self, handler: Callable[[Mill, Task, Any], Awaitable[object]]) -> Self:
        """
        Read every finished task together with its result, in an `async def`
        that `finish` waits for before it returns, on the terms
        `on_event_async` sets.

        Handlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.
        They MUST NOT call these methods themselves: that waits forever on
        the handler they are running inside.
        """

    def on_task_async(self, handler: Callable[[Mill, Event, Task], Awaitable[object]]) -> Self:
        """
        Read a task as it starts, finishes, or fails, in an `async def` that
        `finish` waits for before it returns, on the terms `on_event_async`
        sets.

        Handlers run while `finish`, `finish_task`, or `finish_tasks` is awaited.
        They MUST NOT call these methods themselves: that waits forever on
        the handler they are running inside.
        """

    def get_input_tokens(self) -> int:
        """Get the input tokens across the run's finished requests."""

    def get_output_tokens(self) -> int:
        """Get the output tokens across the run's finished requests."""

    def get_cost(self) -> Decimal | None:
        """
        Get the cost in US dollars (a Decimal) of the run's finished requests, summed from
        their `request_finished` events, or `None` before the first request or when one
        of them has no price (see `set_price_source`).
        """

    def get_duration(self) -> float | None:
        """
        Get the elapsed execution duration in seconds, or `None` before the
        first task starts.
        """

    def get_event_counts(self) -> dict[str, int]:
        """
        Get how many events of each name the event log holds, by name, in the
        order the names first appear in the log.
        """

    @property
    def policy(self) -> Policy: ...

    @property
    def dir(self) -> str: ...

    @property
    def location(self) -> str: ...

    @property
    def damaged_tasks(self) -> list[dict[str, str]]: ...

    @property
    def tasks(self) -> list[Task]: ...

    @property
    def results(self) -> list[Any]: ...

    @property
    def finish_reason(self) -> str | None: ...

    @property
    def input_tokens(self) -> int: ...

    @property
    def output_tokens(self) -> int: ...

    @property
    def cost(self) -> Decimal | None: ...

    @property
    def duration(self) -> float | None: ...

    @property
    def event_counts(self) -> dict[str, int]: ...

def read_event_log(mill_dir: str, offset: int = 0, limit: int = 4096) -> tuple[list[Event], int]:
    """
    Read the events of a Mill directory's log from byte `offset`, at most
    `limit` of them, streaming: gives the events and the offset to read on
    from. Only whole lines count (a line still being written is read next
    time); lines that are not events are passed over.
    """

def redact_url(url: str) -> str:
    """
    The pool URL or connection string with its password replaced by `***`,
    as it may be shown; other text unchanged.
    """

def _shutdown() -> None: ...

class Policy:
    """Set execution limits, request retries, and compaction behavior."""

    def __init__(self, *, max_turns: int | None = None, max_input_tokens: int | None = None, max_output_tokens: int | None = None, max_request_tokens: int | None = None, max_schema_retries: int | None = None, max_request_retries: int | None = None, request_retry_delay: float | None = None, max_time: float | None = None, compaction_threshold: float | None = None) -> None: ...

    @property
    def max_turns(self) -> int | None:
        """Get the turn limit, or `None` when there is none."""

    @property
    def max_input_tokens(self) -> int | None:
        """Get the input-token limit, or `None` when there is none."""

    @property
    def max_output_tokens(self) -> int | None:
        """Get the output-token limit, or `None` when there is none."""

    @property
    def max_request_tokens(self) -> int | None:
        """Get the per-request output-token limit, or `None` when there is none."""

    @property
    def max_schema_retries(self) -> int | None:
        """Get the schema-retry limit, 10 until it is changed."""

    @property
    def max_request_retries(self) -> int:
        """Get the request-retry limit, 10 until it is changed."""

    @property
    def request_retry_delay(self) -> float:
        """Get the delay between retries, in seconds."""

    @property
    def max_time(self) -> float | None:
        """
        Get the elapsed-duration limit in seconds, or `None` when there is none.
        """

    @property
    def compaction_threshold(self) -> float | None:
        """
        Get how full the context window may get before compaction fires, or
        `None` when the built-in default applies.
        """

    def __eq__(self, other: object, /) -> bool: ...

    def __ne__(self, other: object, /) -> bool: ...

class TaskStatus(enum.StrEnum):
    """
    A task's status. Each member is the `str` the task's files, queries and `get_status()`
    use, and compares equal to it.
    """

    TODO = 'todo'

    IN_PROGRESS = 'in_progress'

    FINISHED = 'finished'

    FAILED = 'failed'

class Task:
    """A `Task` is a task plus what assigns and validates it."""

    def __init__(self, task: _JsonValue, *, label: str | None = None, schema: Schema | type | None = None) -> None: ...

    def is_todo(self) -> bool:
        """Check whether the task is waiting to be claimed."""

    def is_finished(self) -> bool:
        """Check whether the task finished."""

    def is_failed(self) -> bool:
        """Check whether the task failed."""

    def is_in_progress(self) -> bool:
        """Check whether an agent is working on the task."""

    def is_pending(self) -> bool:
        """Check whether the task still has work for an agent in this run."""

    def is_cancelled(self) -> bool:
        """Check whether this run has excluded the task from scheduling."""

    def get_id(self) -> str: ...

    def get_status(self) -> Literal['todo', 'in_progress', 'finished', 'failed']:
        """`"todo"`, `"in_progress"`, `"finished"`, or `"failed"`."""

    @property
    def status(self) -> TaskStatus:
        """
        The task's status, a `TaskStatus` (equal to the `str` of `get_status()`).
        """

    def get_task(self) -> Any:
        pass

    def get_result(self) -> Any:
        pass

    def get_label(self) -> str | None: ...

    def get_schema(self) -> Any:
        """Optional schema the result must satisfy."""

    def get_reporter(self) -> str:
        """Name of the agent that created the task."""

    def get_assignee(self) -> str | None:
        """Name of the agent that claimed the task."""

    def get_created_at(self) -> int: ...

    def get_started_at(self) -> int | None: ...

    def get_finished_at(self) -> int | None: ...

    def get_failed_at(self) -> int | None: ...

    def get_replies(self) -> list[Reply]:
        """
        The messages exchanged with the model, built on access so a handler that
        never asks never pays for them.
        """

    def get_errors(self) -> list[Event]:
        """
        The failures recorded against the task, as events, in the order they
        happened. A failed tool call or request does not fail the task, so a
        finished task can carry some.
        """

    def __repr__(self) -> str: ...

    @property
    def id(self) -> str: ...

    @property
    def task(self) -> Any: ...

    @property
    def result(self) -> Any: ...

    @property
    def label(self) -> str | None: ...

    @property
    def schema(self) -> Any: ...

    @property
    def reporter(self) -> str: ...

    @property
    def assignee(self) -> str | None: ...

    @property
    def created_at(self) -> int: ...

    @property
    def started_at(self) -> int | None: ...

    @property
    def finished_at(self) -> int | None: ...

    @property
    def failed_at(self) -> int | None: ...

    @property
    def replies(self) -> list[Reply]: ...

    @property
    def errors(self) -> list[Event]: ...

class Query:
    """
    Selects tasks, events, or joined task-event rows by qualified field values.
    """

    def __init__(self, query: str) -> None: ...

    def __repr__(self) -> str: ...

class Reply:
    """One entry in a task's replies, which an editor hands back."""

    @staticmethod
    def user_text(text: str) -> Reply:
        """A reply carrying one block of text."""

    def get_author(self) -> Literal['system', 'user', 'assistant']:
        """`"system"`, `"user"`, or `"assistant"`."""

    def get_content(self) -> list[ReplyContent]: ...

    def get_created_at(self) -> int:
        """
        Milliseconds since the epoch, zero on a reply built here until it is
        stored.
        """

    def __repr__(self) -> str: ...

    @property
    def author(self) -> Literal['system', 'user', 'assistant']: ...

    @property
    def content(self) -> list[ReplyContent]: ...

    @property
    def created_at(self) -> int: ...

class ReplyContent:
    """
    One block inside a reply: text, a tool call, a tool result, or the model's
    reasoning.
    """

    @staticmethod
    def text(text: str) -> ReplyContent: ...

    @staticmethod
    def tool_use(id: str, name: str, input: _JsonValue) -> ReplyContent: ...

    @staticmethod
    def tool_result(tool_use_id: str, content: str, succeeded: bool = True, path: str | None = None) -> ReplyContent: ...

    @staticmethod
    def thinking(thinking: str, signature: str) -> ReplyContent: ...

    @staticmethod
    def redacted_thinking(data: str) -> ReplyContent: ...

    def get_kind(self) -> str:
        """
        The block's tag: `"text"`, `"tool_use"`, `"tool_result"`,
        `"thinking"`, or `"redacted_thinking"`.
        """

    def get_data(self) -> dict[str, Any]:
        """The block's fields as a dict, without `kind`."""

    def __repr__(self) -> str: ...

    @property
    def kind(self) -> str: ...

    @property
    def data(self) -> dict[str, Any]: ...

class Schema:
    """
    A `Schema` constrains the result an agent produces for a task. Copying it
    is cheap, so tasks can share one.
    """

    def __init__(self, document: Mapping[str, _JsonValue] | type) -> None: ...

    def validate(self, value: _JsonValue) -> tuple[Any, list[str]]:
        """
        Validate content and give back the value to keep, plus the JSON pointer
        of every nested value it repaired. Quoted JSON values come back retyped;
        string enums may be corrected for case or outer whitespace, but never
        converted to another JSON type. Raises on a violation.
        """

    def __copy__(self) -> Schema: ...

    def __deepcopy__(self, memo: dict[int, object] | None) -> Schema: ...

class Event:
    """An `Event` reports one thing that happened as agents work."""

    def __init__(self, name: str) -> None: ...

    def data(self, data: _JsonValue) -> Self:
        pass

    def task_id(self, task_id: str) -> Self:
        pass

    def agent_id(self, agent_id: str) -> Self:
        pass

    def get_name(self) -> str: ...

    def get_data(self) -> Any:
        pass

    def get_task_id(self) -> str: ...

    def get_agent_id(self) -> str: ...

    def get_label(self) -> str | None: ...

    def get_created_at(self) -> int: ...

    def log_line(self, color: bool = False) -> str | None:
        """
        The line the default log prints for this event, without its newline, or
        `None` for an event it does not print. `color` adds the terminal colour codes.
        """

    def __repr__(self) -> str: ...

    RUN_STARTED: Final = 'run_started'

    RUN_FINISHED: Final = 'run_finished'

    TASK_CREATED: Final = 'task_created'

    TASK_STARTED: Final = 'task_started'

    TASK_FINISHED: Final = 'task_finished'

    TASK_FAILED: Final = 'task_failed'

    TURN_STARTED: Final = 'turn_started'

    REQUEST_STARTED: Final = 'request_started'

    REQUEST_FINISHED: Final = 'request_finished'

    PROMPT_RENDER_FAILED: Final = 'prompt_render_failed'

    REQUEST_FAILED: Final = 'request_failed'

    REQUEST_RETRIED: Final = 'request_retried'

    TEXT_CHUNK_RECEIVED: Final = 'text_chunk_received'

    TOOL_CALL_REPAIRED: Final = 'tool_call_repaired'

    TOOL_CALL_DECLINED: Final = 'tool_call_declined'

    TOOL_CALL_STARTED: Final = 'tool_call_started'

    TOOL_CALL_FINISHED: Final = 'tool_call_finished'

    TOOL_CALL_FAILED: Final = 'tool_call_failed'

    KNOWLEDGE_WRITTEN: Final = 'knowledge_written'

    KNOWLEDGE_READ: Final = 'knowledge_read'

    KNOWLEDGE_REMOVED: Final = 'knowledge_removed'

    KNOWLEDGE_LISTED: Final = 'knowledge_listed'

    KNOWLEDGE_FAILED: Final = 'knowledge_failed'

    POLICY_VIOLATED: Final = 'policy_violated'

    SCHEMA_RETRIED: Final = 'schema_retried'

    COMPACTION_STARTED: Final = 'compaction_started'

    COMPACTION_PROGRESS: Final = 'compaction_progress'

    COMPACTION_FINISHED: Final = 'compaction_finished'

    COMPACTION_FAILED: Final = 'compaction_failed'

    TASKS_UNCLAIMABLE: Final = 'tasks_unclaimable'

    WRITE_FAILED: Final = 'write_failed'

    TASK_DAMAGED: Final = 'task_damaged'

    CONDITIONS_STOPPED: Final = 'conditions_stopped'

    TOOL_THREADS_EXHAUSTED: Final = 'tool_threads_exhausted'

    MCP_SERVER_STARTED: Final = 'mcp_server_started'

    MCP_SERVER_RESTARTED: Final = 'mcp_server_restarted'

    MCP_SERVER_FAILED: Final = 'mcp_server_failed'

    MCP_TOOL_SKIPPED: Final = 'mcp_tool_skipped'

    REQUEST_FELL_BACK: Final = 'request_fell_back'

    LEASE_LOST: Final = 'lease_lost'

    APPROVAL_REQUESTED: Final = 'approval_requested'

    APPROVAL_GRANTED: Final = 'approval_granted'

    APPROVAL_DENIED: Final = 'approval_denied'

    @staticmethod
    def run_started() -> Event: ...

    @staticmethod
    def task_created() -> Event: ...

    @staticmethod
    def task_started() -> Event: ...

    @staticmethod
    def task_finished() -> Event: ...

    @staticmethod
    def task_failed() -> Event: ...

    @staticmethod
    def turn_started() -> Event: ...

    @staticmethod
    def knowledge_listed() -> Event: ...

    @staticmethod
    def run_finished(outcome: _JsonValue) -> Event: ...

    @staticmethod
    def request_started(model: str) -> Event: ...

    @staticmethod
    def request_finished(model: str, usage: _JsonValue) -> Event: ...

    @staticmethod
    def request_failed(model: str, kind: str, message: str) -> Event: ...

    @staticmethod
    def request_retried(model: str, attempt: int, max_attempts: int, kind: str, message: str) -> Event: ...

    @staticmethod
    def prompt_render_failed(expression: str, message: str) -> Event: ...

    @staticmethod
    def text_chunk_received(content: str) -> Event: ...

    @staticmethod
    def tool_call_repaired(tool_name: str, call_id: str, kind: str, message: str) -> Event: ...

    @staticmethod
    def tool_call_declined(tool_name: str, kind: str) -> Event: ...

    @staticmethod
    def tool_call_started(tool_name: str, call_id: str, input: _JsonValue) -> Event: ...

    @staticmethod
    def tool_call_finished(output: str) -> Event: ...

    @staticmethod
    def tool_call_failed(message: str) -> Event: ...

    @staticmethod
    def knowledge_written(slug: str) -> Event: ...

    @staticmethod
    def knowledge_read(slug: str) -> Event: ...

    @staticmethod
    def knowledge_removed(slug: str) -> Event: ...

    @staticmethod
    def knowledge_failed(action: str, slug: str, kind: str, message: str) -> Event: ...

    @staticmethod
    def policy_violated(policy: str, limit: int | float) -> Event: ...

    @staticmethod
    def schema_retried(attempt: int, max_attempts: int, kind: str, message: str) -> Event: ...

    @staticmethod
    def compaction_started(trigger: str, total: int) -> Event: ...

    @staticmethod
    def compaction_progress(trigger: str, completed: int, total: int) -> Event: ...

    @staticmethod
    def compaction_finished(trigger: str) -> Event: ...

    @staticmethod
    def compaction_failed(trigger: str, kind: str, message: str) -> Event: ...

    @property
    def name(self) -> str: ...

    @property
    def label(self) -> str | None: ...

    @property
    def created_at(self) -> int: ...

class Knowledge:
    """
    `Knowledge` allows agents to share insights or learnings, kept on disk under
    one directory.
    """

    def __init__(self, knowledge_dir: str) -> None: ...

    def set_index_char_limit(self, count: int) -> Self:
        """
        Limit how much of the index is injected into the prompt, in characters.
        No write is ever refused for being too large.
        """

    def get_index_char_limit(self) -> int:
        """Get the index size limit in force, 12 000 until it is changed."""

    def get_index(self) -> str:
        """Get the index, which is injected into the agent prompt."""

    def get_pages(self) -> Pages:
        """Get the page collection for reading and writing pages."""

    def clear(self) -> None:
        """Remove every page from the store."""

    @property
    def index_char_limit(self) -> int: ...

    @property
    def index(self) -> str: ...

    @property
    def pages(self) -> Pages: ...

class Pages:
    def save(self, page: Page) -> None:
        """Create or replace a page, and its entry in the index."""

    def get_page(self, slug: str) -> Page:
        """Read one page by its slug. Raises when there is none."""

    def get_all(self) -> list[Page]:
        """Get every page in the store, in index order."""

    def remove(self, slug: str) -> None:
        """Remove one page and its entry in the index."""

    @property
    def all(self) -> list[Page]: ...

class Page:
    """
    A `Page` is one thing an agent learned: a slug, a one-line description, a
    markdown body, and tags.
    """

    def __init__(self, slug: str, description: str, content: str, kind: str = 'Knowledge', tags: Sequence[str] | None = None) -> None: ...

    def get_slug(self) -> str: ...

    def get_kind(self) -> str: ...

    def get_description(self) -> str: ...

    def get_content(self) -> str: ...

    def get_tags(self) -> list[str]: ...

    def __repr__(self) -> str: ...

    @property
    def slug(self) -> str: ...

    @property
    def kind(self) -> str: ...

    @property
    def description(self) -> str: ...

    @property
    def content(self) -> str: ...

    @property
    def tags(self) -> list[str]: ...

class Provider:
    @staticmethod
    def from_env() -> Provider:
        """Detect the LLM provider from environment variables."""

    def verify(self, model: str) -> Awaitable[None]:
        """Verify that the provider can answer with `model`. Awaitable."""

class Model:
    """
    A model name, with an optional context window size and reasoning level,
    passed to `.model(...)`.
    """

    def __init__(self, name: str) -> None: ...

    @staticmethod
    def from_env() -> Model:
        """
        Read the model name from the environment, plus the context window when
        `MODEL_CONTEXT_WINDOW` is set.
        """

    def context_window(self, size: int) -> Self:
        """Set the context window size for a model, in tokens."""

    def reasoning_effort(self, effort: str) -> Self:
        """Set the reasoning level: `"off"`, `"low"`, `"medium"`, or `"high"`."""

    def get_name(self) -> str:
        """The resolved model name."""

    def get_context_window(self) -> int | None:
        """Get the configured window size, in tokens."""

    def get_reasoning_effort(self) -> str: ...

    @property
    def name(self) -> str: ...

def Anthropic(api_key: str, base_url: str | None = None, timeout: float | None = None) -> Provider: ...

def OpenAi(api_key: str, base_url: str | None = None, timeout: float | None = None) -> Provider: ...

def Mistral(api_key: str, base_url: str | None = None, timeout: float | None = None) -> Provider: ...

def LiteLlm(api_key: str, base_url: str | None = None, timeout: float | None = None) -> Provider: ...

class Tool:
    """
    A tool handle Python passes to `Agent.tool(...)`. Every built-in returns
    one.
    """

    def timeout(self, seconds: float) -> Self:
        """Limit one invocation in seconds. Zero means no limit."""

    def requires_approval(self, when: Callable[[dict[str, Any]], bool] | None = None) -> Self:
        """
        Make every call wait for a person's approval, or only the calls for
        which `when(arguments)` is true. See `Mill.pending_approvals`.
        """

    def __repr__(self) -> str: ...

class CommandTool:
    """
    Run a command the model calls by `name`, passed to `Agent.tool(...)`.
    Until an `allow` pattern widens it, only the bare `name` runs.
    """

    def __init__(self, name: str) -> None: ...

    def allow(self, pattern: str) -> Self:
        """
        Permit commands matching `pattern`. The first call replaces the
        bare-name default, so what is listed is what runs.
        """

    def deny(self, pattern: str) -> Self:
        """
        Refuse commands matching `pattern`, even when an allowed pattern
        matches them too.
        """

    def allow_flag(self, flag: str) -> Self:
        """
        Permit `flag` and, from the first call on, refuse every command
        carrying a flag no rule names. A rule reaches the spelling it names and
        no other, so `-n` leaves `-n5` and `-rf` refused.
        """

    def deny_flag(self, flag: str) -> Self:
        """
        Refuse commands carrying `flag`, even when an allowed pattern matches
        them. `--force` also catches `--force=x`, and `-f` also catches `-rf`.
        """

    def timeout(self, seconds: float) -> Self:
        """Limit one invocation in seconds. Zero means no limit."""

    def concurrent(self, concurrent: bool) -> Self:
        """
        Run this tool in parallel with the turn's other concurrent calls. Set it
        for a tool with no side effects.
        """

    def description(self, description: str) -> Self:
        """
        Override the auto-generated description.

        The description shown to the model.
        """

    def requires_approval(self, when: Callable[[dict[str, Any]], bool] | None = None) -> Self:
        """
        Make every invocation wait for a person's approval, or only those for
        which `when(arguments)` is true. See `Mill.pending_approvals`.
        """

    def __repr__(self) -> str: ...

class FetchTool:
    """
    Fetch a URL and read its body, passed to `Agent.tool(...)`. Requests carry
    taskmill's own user agent until `impersonate()` changes that.
    """

    def __init__(self) -> None: ...

    def timeout(self, seconds: float) -> Self:
        """Limit one invocation in seconds. Zero means no limit."""

    def impersonate(self) -> Self:
        """
        Send the headers and HTTP/2 settings a browser sends, reaching a site
        that refuses a client it cannot recognize as one. The TLS handshake is
        unchanged, so a site reading the ClientHello rather than the headers
        refuses the request either way.
        """

    def allow_private_addresses(self) -> Self:
        """
        Let the tool reach loopback, private, link-local and unique-local
        addresses, for an intranet or a test server. Off by default, so the model
        cannot reach the host's own network. Once allowed, a host name without a
        dot (`localhost`, an intranet name) is accepted, and plain http stays plain
        to a host whose addresses are all private (elsewhere it is upgraded to
        https as by default). Unspecified, multicast and reserved addresses stay
        refused.
        """

class McpServer:
    """
    A Model Context Protocol server whose tools an agent takes, passed to
    `Agent.tool(...)` or `Agent.tools(...)`. Each of its tools keeps its own
    name unless `prefix()` is given. One session per server and Mill, shared
    by the Mill's agents: opened when first needed in a run, closed when the
    run ends or the Mill closes.
    """

    @staticmethod
    def stdio(command: str, args: Sequence[str] = (), *, env: Mapping[str, str] | None = None, name: str | None = None, start_timeout: float = 60.0, call_timeout: float = 120.0) -> McpServer:
        """
        A server run as a child process and spoken to over its standard
        streams: `command` (no shell) with `args`, in a process group of its own,
        with the host's environment minus the provider keys, plus `env`.
        `start_timeout` bounds its start and handshake, `call_timeout` each
        tool call (seconds).
        """

    @staticmethod
    def http(url: str, *, headers: Mapping[str, str] | None = None, name: str | None = None, start_timeout: float = 60.0, call_timeout: float = 120.0) -> McpServer:
        """
        A server spoken to over streamable HTTP at `url`, sending `headers`
        (an authorization, say) with every request. Headers never appear in
        events, logs or errors.
        """

    def only(self, *names: str) -> McpServer:
        """The same server, offering only the tools with these names."""

    def exclude(self, *names: str) -> McpServer:
        """The same server, without the tools with these names."""

    def prefix(self, prefix: str) -> McpServer:
        """
        The same server, its tools shown to the model as `prefix` + name.
        `only` and `exclude` still take the server's own names.
        """

    def get_name(self) -> str:
        """
        How events and errors name the server: the program's file name or the
        address without user-info and query, unless `name` was given.
        """

    def stderr(self) -> str:
        """
        The last 64 KiB the server's processes wrote on standard error, across
        restarts and runs (empty for an HTTP server).
        """

    def __repr__(self) -> str: ...

    @property
    def name(self) -> str: ...

def ReadFileTool() -> Tool: ...

def WriteFileTool() -> Tool: ...

def EditFileTool() -> Tool: ...

def GrepTool() -> Tool:
    """
    Search file contents by regular expression, or by code shape with
    `syntax="code"`.
    """

def GlobTool() -> Tool: ...

def ListDirectoryTool() -> Tool: ...

def KnowledgeTool(store: Knowledge) -> Tool:
    """
    Point the knowledge tool at `store` without making it the agent's own.

    `Agent.knowledge(store)` is the usual entry point, and also shows the store's index
    in the prompt.
    """

def EventTool() -> Tool:
    """
    Publish an event for the current task and agent. Registered explicitly.
    """

def FinishTool() -> Tool:
    """
    Write the result for the current task and mark it finished. Registered on
    every agent.
    """

def TaskTool() -> Tool: ...

def set_durability(level: Literal["power_loss", "process_crash"]) -> None:
    """
    How far task, reply-file and result writes are made to last before a call returns, for
    every Mill of this process. "power_loss" (the default) syncs each replaced file to
    stable storage. "process_crash" skips the sync: a killed process still loses nothing,
    but a power loss or OS crash may lose recent changes or leave a file empty.
    """

def set_price_source(source: Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None) -> Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None:
    """
    Set how the engine prices model requests, for every Mill of this process, and return
    the source set before (or None). The source is called as
    `source(provider, model, input_tokens, output_tokens, cache_read_tokens,
    cache_write_tokens)` on the agent's thread each time a response is stored, and returns
    US dollars (a decimal str such as "0.0008925", a Decimal, int or float) or None when
    it knows no price; the amount becomes the `cost` of that `request_finished` event.
    `input_tokens` includes the cached ones. `provider` is "anthropic", "openai",
    "mistral" or "litellm". An exception or a value that is not an amount leaves the
    request unpriced and is printed. `import taskmill` sets a source backed by the optional
    package genai-prices; None turns pricing off.
    """

def get_price_source() -> Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None:
    """Get the price source set with `set_price_source`, or None."""

def copy_mill(source: str, target: str) -> dict[str, Any]:
    """
    Copy a whole Mill between a directory and a PostgreSQL pool, either way:
    exactly one of `source` and `target` is a pool URL (postgresql://...?pool=NAME).
    Tasks keep their ids, records, replies and results, and the event log its order.
    The target must be empty: a pool holding no task or event, a directory that does
    not exist or is empty (UsageError otherwise, with nothing written).

    Returns a dict: `source` and `target` as shown (a URL's password redacted), the
    counts `tasks`, `replies`, `results` and `events` copied, `left_out` (a list of
    {folder, message}: damaged task folders and tasks not copied whole) and
    `outputs_not_copied` (tool output files left in the directory: a pool keeps no
    files).
    """

class InternalFailure(BaseException):
    """A violated invariant inside taskmill: a bug, never caused by input."""

class Error(Exception):
    """
    Base of every exception taskmill raises for a failure of its own. It is a mix-in: each
    subclass also derives from the built-in type the call is documented to raise
    (RuntimeError or ValueError), so `except RuntimeError` keeps working.

    Attributes:
        code: what went wrong, one of "unknown", "invalid_argument", "not_found",
            "already_exists", "permission_denied", "unauthenticated",
            "resource_exhausted", "failed_precondition", "unavailable",
            "deadline_exceeded", "cancelled", "aborted", "data_loss", "internal".
        errno: the operating system's error number behind it, or None.
    """
    code: str
    errno: int | None

class TaskError(Error, RuntimeError):
    """A task operation that failed (a RuntimeError), e.g. a result refused."""

class TaskNotFoundError(TaskError):
    """No task has the given id: "Task t-N not found"."""

class SchemaError(Error, RuntimeError, ValueError):
    """
    A schema that does not compile, or a value that does not satisfy one. A RuntimeError,
    as the calls that raise it promise, and a ValueError, as a bad value is.

    Attributes:
        violations: list of {"path": JSON pointer, "message": str}, one per violation;
            empty for a schema that does not compile.
    """
    violations: list[dict[str, str]]

class QueryError(Error, ValueError):
    """An MQL text that does not parse or check (a ValueError)."""

class JsonError(Error, RuntimeError):
    """
    Text that is not the JSON expected, with the line and column (a RuntimeError).
    """

class KnowledgeError(Error, RuntimeError):
    """
    A knowledge store failure (a RuntimeError).

    Attributes:
        kind: "invalid_input", "page_not_found" or "io".
    """
    kind: str | None

class ProviderError(Error, RuntimeError):
    """
    A failed request to, or configuration of, an LLM provider (a RuntimeError).

    Attributes:
        kind: "authentication_failed", "permission_denied", "model_not_found",
            "context_window_exceeded", "safety_filter_triggered", "rate_limited",
            "status_unclassified", "connection_failed", "stream_interrupted",
            "response_malformed" or "provider_unrecognized".
        status: the HTTP status for "rate_limited" and "status_unclassified", else None.
    """
    kind: str | None
    status: int | None

class IoError(Error, RuntimeError):
    """
    A file or directory operation that failed (a RuntimeError); `errno` says
    why when the operating system did, and `filename` names the file or
    directory concerned (both None when unknown), as on an OSError.
    """
    filename: str | None

class UsageError(Error, RuntimeError):
    """
    A call that does not fit the state of its objects, e.g. an agent without
    a provider, or any other failure reported as a message (a RuntimeError).
    """

class ConversionError(Error, ValueError):
    """
    A Python object that has no JSON form, or JSON with no Python one
    (a ValueError).
    """
