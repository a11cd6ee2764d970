# Hand-written types for the generated stubs of `_taskmill` (nanobind stubgen pattern file).
# Each entry names a function by a regular expression on its qualified name and gives the
# declaration to write in its place; `\doc` keeps the docstring. The bindings return `self`
# from builder methods and plain Python objects from waits and JSON accessors, which the
# generator can only call `object`: these entries say what users actually get.

^_taskmill\.__prefix__$:
    \from typing import Any, Self
    \from collections.abc import Awaitable, Callable
    \from decimal import Decimal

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
    def find_tasks(self, query: str | Query | Callable[[Task], bool]) -> list[Task]:
        \doc

\.Mill\.find_task$:
    def find_task(self, query: str | Query | Callable[[Task], bool]) -> Task | None:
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
    def finish_tasks(self, query: str | Query | Callable[[Task], bool]) -> Awaitable[list[Any]]:
        \doc

\.Mill\.finish$:
    def finish(self) -> Awaitable[list[Any]]:
        \doc

\.Mill\.finish_task$:
    def finish_task(self, query: str | Query | Callable[[Task], bool]) -> Awaitable[Any]:
        \doc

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
    def finish_task(self, query: str | Query | Callable[[Task], bool]) -> Awaitable[Any]:
        \doc

\.Agent\.finish_tasks$:
    def finish_tasks(self, query: str | Query | Callable[[Task], bool]) -> Awaitable[list[Any]]:
        \doc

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
    def data(self, data: object) -> Self:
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
    def validate(self, value: object) -> tuple[Any, list[str]]:
        \doc

# Knowledge

\.Knowledge\.set_index_char_limit$:
    def set_index_char_limit(self, count: int) -> Self:
        \doc

# Pricing: source(provider, model, input_tokens, output_tokens, cache_read_tokens,
# cache_write_tokens) -> an amount in US dollars, or None.

^_taskmill\.set_price_source$:
    def set_price_source(source: Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None) -> Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None:
        \doc

^_taskmill\.get_price_source$:
    def get_price_source() -> Callable[[str, str, int, int, int, int], str | Decimal | int | float | None] | None:
        \doc
