# Hand-written types for the generated stubs of `_taskmill` (nanobind stubgen pattern file).
# Each entry names a function by a regular expression on its qualified name and gives the
# declaration to write in its place; `\doc` keeps the docstring. The bindings return `self`
# from builder methods and plain Python objects from waits and JSON accessors, which the
# generator can only call `object`: these entries say what users actually get.

^_taskmill\.__prefix__$:
    \from typing import Any, Final, Literal, Self, TypeAlias, TypeVar, overload
    \from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
    \from decimal import Decimal
    _T = TypeVar("_T")
    # A value with a JSON form (read-only containers, so that dict[str, int] fits).
    _JsonValue: TypeAlias = None | bool | int | float | str | Sequence["_JsonValue"] | Mapping[str, "_JsonValue"]
    # What `Agent.tool` takes: a built-in tool, a tool handle, a `@tool` function, or a tool
    # server.
    _ToolLike: TypeAlias = "Tool | CommandTool | FetchTool | McpServer | Callable[..., Any]"
    # A task's content, or a Task.
    _TaskLike: TypeAlias = "_JsonValue | Task"

# Mill

\.Mill\.add_reply$:
    def add_reply(self, id: str, content: str) -> Self:
        \doc

\.Mill\.set_policy$:
    def set_policy(self, policy: Policy) -> Self:
        \doc

\.Mill\.on_event$:
    def on_event(self, handler: Callable[[Mill, Event], object]) -> Self:
        \doc

\.Mill\.on_result$:
    def on_result(self, handler: Callable[[Mill, Task, Any], object]) -> Self:
        \doc

\.Mill\.on_approval$:
    def on_approval(self, handler: Callable[[Mill, PendingApproval], object]) -> Self:
        \doc

\.Mill\.on_approval_async$:
    def on_approval_async(self, handler: Callable[[Mill, PendingApproval], Awaitable[object]]) -> Self:
        \doc

\.PendingApproval\.arguments$:
    @property
    def arguments(self) -> Any:
        \doc

\.Tool\.requires_approval$:
    def requires_approval(self, when: Callable[[dict[str, Any]], bool] | None = None) -> Self:
        \doc

\.CommandTool\.requires_approval$:
    def requires_approval(self, when: Callable[[dict[str, Any]], bool] | None = None) -> Self:
        \doc

\.Agent\.requires_approval$:
    def requires_approval(self, name: str, when: Callable[[dict[str, Any]], bool] | None = None) -> Self:
        \doc

\.Mill\.on_task$:
    def on_task(self, handler: Callable[[Mill, Event, Task], object]) -> Self:
        \doc

\.Mill\.edit_replies$:
    def edit_replies(self, id: str, editor: Callable[[list[Reply]], list[Reply] | None]) -> Self:
        \doc

\.Mill\.cancel$:
    def cancel(self) -> Self:
        \doc

\.Mill\.add_agent$:
    def add_agent(self, agent: Agent) -> Self:
        \doc

\.Mill\.set_template$:
    def set_template(self, key: str, value: str) -> Self:
        \doc

\.Mill\.set_templates$:
    def set_templates(self, variables: dict[str, str]) -> Self:
        \doc

\.Mill\.find_tasks$:
    def find_tasks(self, query: str | Query | Callable[[Task], bool], *, replies: bool = True) -> list[Task]:
        \doc

\.Mill\.find_task$:
    def find_task(self, query: str | Query | Callable[[Task], bool]) -> Task | None:
        \doc

\.Mill\.visit_events$:
    def visit_events(self, query: str | Query | Callable[[Event], bool], visitor: Callable[[Event], object]) -> None:
        \doc

\.Mill\.find_events$:
    def find_events(self, query: str | Query | Callable[[Event], bool]) -> list[Event]:
        \doc

\.Mill\.find_event$:
    def find_event(self, query: str | Query | Callable[[Event], bool]) -> Event | None:
        \doc

\.Mill\.get_results$:
    def get_results(self) -> list[Any]:
        \doc

\.Mill\.find_results$:
    def find_results(self, query: str | Query | Callable[[Task], bool]) -> list[Any]:
        \doc

\.Mill\.find_result$:
    def find_result(self, query: str | Query | Callable[[Task], bool]) -> Any:
        \doc

\.Mill\.get_cost$:
    def get_cost(self) -> Decimal | None:
        \doc

\.Mill\.cancel_tasks$:
    def cancel_tasks(self, query: str | Query | Callable[[Task], bool]) -> Self:
        \doc

\.Mill\.start$:
    def start(self) -> Self:
        \doc

\.Mill\.finish_tasks$:
    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[list[Any]]:
        \doc
    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[list[_T]]: ...

\.Mill\.finish$:
    def finish(self) -> Awaitable[list[Any]]:
        \doc

\.Mill\.finish_task$:
    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[Any]:
        \doc
    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[_T | None]: ...

\.Mill\.on_event_async$:
    def on_event_async(self, handler: Callable[[Mill, Event], Awaitable[object]]) -> Self:
        \doc

\.Mill\.on_result_async$:
    def on_result_async(self, handler: Callable[[Mill, Task, Any], Awaitable[object]]) -> Self:
        \doc

\.Mill\.on_task_async$:
    def on_task_async(self, handler: Callable[[Mill, Event, Task], Awaitable[object]]) -> Self:
        \doc

# Agent

\.Agent\.role$:
    def role(self, role: str) -> Self:
        \doc

\.Agent\.label$:
    def label(self, label: str) -> Self:
        \doc

\.Agent\.dir$:
    def dir(self, dir: str) -> Self:
        \doc

\.Agent\.model$:
    def model(self, model: str | Model) -> Self:
        \doc

\.Agent\.fallback$:
    def fallback(self, provider: Provider, model: str | Model | None = None) -> Self:
        \doc

\.Agent\.provider$:
    def provider(self, provider: Provider) -> Self:
        \doc

\.Agent\.knowledge$:
    def knowledge(self, store: Knowledge) -> Self:
        \doc

\.Agent\.template$:
    def template(self, key: str, value: str) -> Self:
        \doc

\.Agent\.templates$:
    def templates(self, variables: dict[str, str]) -> Self:
        \doc

\.Agent\.interactive$:
    def interactive(self) -> Self:
        \doc

\.Agent\.finish$:
    def finish(self) -> Awaitable[list[Any]]:
        \doc

\.Agent\.finish_task$:
    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[Any]:
        \doc
    @overload
    def finish_task(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[_T | None]: ...

\.Agent\.finish_tasks$:
    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: None = None) -> Awaitable[list[Any]]:
        \doc
    @overload
    def finish_tasks(self, query: str | Query | Callable[[Task], bool], *, output_type: type[_T]) -> Awaitable[list[_T]]: ...

# Model

\.Model\.context_window$:
    def context_window(self, size: int) -> Self:
        \doc

\.Model\.reasoning_effort$:
    def reasoning_effort(self, effort: str) -> Self:
        \doc

# Provider

\.Provider\.verify$:
    def verify(self, model: str) -> Awaitable[None]:
        \doc

# Event

\.Event\.data$:
    def data(self, data: _JsonValue) -> Self:
        \doc

\.Event\.task_id$:
    def task_id(self, task_id: str) -> Self:
        \doc

\.Event\.agent_id$:
    def agent_id(self, agent_id: str) -> Self:
        \doc

\.Event\.get_data$:
    def get_data(self) -> Any:
        \doc

# Task

\.Task\.get_task$:
    def get_task(self) -> Any:
        \doc

\.Task\.get_result$:
    def get_result(self) -> Any:
        \doc

\.Task\.get_schema$:
    def get_schema(self) -> Any:
        \doc

\.Task\.get_replies$:
    def get_replies(self) -> list[Reply]:
        \doc

# ReplyContent

\.ReplyContent\.get_data$:
    def get_data(self) -> dict[str, Any]:
        \doc

# Schema

\.Schema\.validate$:
    def validate(self, value: _JsonValue) -> tuple[Any, list[str]]:
        \doc

# Knowledge

\.Knowledge\.set_index_char_limit$:
    def set_index_char_limit(self, count: int) -> Self:
        \doc

# Arguments the bindings take as plain objects

\.Agent\.tool$:
    def tool(self, tool: _ToolLike) -> Self:
        \doc

\.Agent\.tools$:
    def tools(self, tools: Iterable[_ToolLike] | McpServer) -> Self:
        \doc

\.McpServer\.stdio$:
    @staticmethod
    def stdio(command: str, args: Sequence[str] = (), *, env: Mapping[str, str] | None = None, name: str | None = None, start_timeout: float = 60.0, call_timeout: float = 120.0) -> McpServer:
        \doc

\.McpServer\.http$:
    @staticmethod
    def http(url: str, *, headers: Mapping[str, str] | None = None, name: str | None = None, start_timeout: float = 60.0, call_timeout: float = 120.0) -> McpServer:
        \doc

\.McpServer\.(only|exclude)$:
    def \1(self, *names: str) -> McpServer:
        \doc

\.(Agent|Mill)\.add_task$:
    def add_task(self, task: _TaskLike) -> str:
        \doc

\.Condition\.__init__$:
    def __init__(self, query: str | Query) -> None: ...

\.Condition\.agents$:
    def agents(self, agents: Iterable[Agent]) -> Self:
        \doc

\.Condition\.task$:
    def task(self, task: _TaskLike) -> Self:
        \doc

\.Condition\.tasks$:
    def tasks(self, tasks: Iterable[_TaskLike]) -> Self:
        \doc

\.Mill\.__aenter__$:
    def __aenter__(self) -> Awaitable[Self]: ...

\.Mill\.__aexit__$:
    def __aexit__(self, *args: object) -> Awaitable[Literal[False]]: ...

\.Mill\.__exit__$:
    def __exit__(self, *args: object) -> Literal[False]: ...

# StrEnum's own, which the generator would copy without types.
\.TaskStatus\.__str__$:

\.Mill\.set_task_finished$:
    def set_task_finished(self, id: str, result: _JsonValue) -> None:
        \doc

\.Task\.__init__$:
    def __init__(self, task: _JsonValue, *, label: str | None = None, schema: Schema | type | None = None) -> None: ...

\.ReplyContent\.tool_use$:
    @staticmethod
    def tool_use(id: str, name: str, input: _JsonValue) -> ReplyContent: ...

\.Schema\.__init__$:
    def __init__(self, document: Mapping[str, _JsonValue] | type) -> None: ...

\.Schema\.__deepcopy__$:
    def __deepcopy__(self, memo: dict[int, object] | None) -> Schema: ...

\.Event\.run_finished$:
    @staticmethod
    def run_finished(outcome: _JsonValue) -> Event: ...

\.Event\.request_finished$:
    @staticmethod
    def request_finished(model: str, usage: _JsonValue) -> Event: ...

\.Event\.request_retried$:
    @staticmethod
    def request_retried(model: str, attempt: int, max_attempts: int, kind: str, message: str) -> Event: ...

\.Event\.tool_call_started$:
    @staticmethod
    def tool_call_started(tool_name: str, call_id: str, input: _JsonValue) -> Event: ...

\.Event\.policy_violated$:
    @staticmethod
    def policy_violated(policy: str, limit: int | float) -> Event: ...

\.Event\.schema_retried$:
    @staticmethod
    def schema_retried(attempt: int, max_attempts: int, kind: str, message: str) -> Event: ...

\.Event\.compaction_started$:
    @staticmethod
    def compaction_started(trigger: str, total: int) -> Event: ...

\.Event\.compaction_progress$:
    @staticmethod
    def compaction_progress(trigger: str, completed: int, total: int) -> Event: ...

\.set_durability$:
    def set_durability(level: Literal["power_loss", "process_crash"]) -> None:
        \doc

\._shutdown$:
    def _shutdown() -> None: ...

\.Error$:
    class Error(Exception):
        \doc
        code: str
        errno: int | None

\.SchemaError$:
    class SchemaError(Error, RuntimeError, ValueError):
        \doc
        violations: list[dict[str, str]]

\.KnowledgeError$:
    class KnowledgeError(Error, RuntimeError):
        \doc
        kind: str | None

\.ProviderError$:
    class ProviderError(Error, RuntimeError):
        \doc
        kind: str | None
        status: int | None

\.IoError$:
    class IoError(Error, RuntimeError):
        \doc
        filename: str | None

# Pricing: source(provider, model, input_tokens, output_tokens, cache_read_tokens,
# cache_write_tokens) -> an amount in US dollars, or None.

^_taskmill\.set_price_source$:
    def set_price_source(source: Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None) -> Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None:
        \doc

^_taskmill\.get_price_source$:
    def get_price_source() -> Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None:
        \doc

\.Mill\.get_event_counts$:
    def get_event_counts(self) -> dict[str, int]:
        \doc

^_taskmill\.copy_mill$:
    def copy_mill(source: str, target: str) -> dict[str, Any]:
        \doc

^_taskmill\.read_event_log$:
    def read_event_log(mill_dir: str, offset: int = 0, limit: int = 4096) -> tuple[list[Event], int]:
        \doc
