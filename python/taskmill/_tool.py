"""The `@tool` decorator: a Python function as a tool an agent may call.

The decorator reads the function once: its name, the summary of its docstring, and a JSON
schema of its parameters built from their type hints (see `_schema`), with per-parameter
descriptions from the docstring (Google, NumPy or reST style) or from `Annotated[X, "text"]`.
It marks the function with the `_taskmill_*` attributes the engine reads when the function is
passed to `Agent.tool`. When the model calls the tool, the engine validates the arguments
against that schema and calls the function with them as keyword arguments; the wrapper turns
the JSON values into the annotated types first (dataclasses, Pydantic models, enums, ...).
"""

from __future__ import annotations

import functools
import inspect
import math
from typing import Any, Callable, TypeVar, get_type_hints, overload

import docstring_parser

from ._schema import _describe, _json_default, convert

__all__ = ["tool"]

F = TypeVar("F", bound=Callable[..., Any])


def _parameters_schema(fn: Callable[..., Any], name: str) -> tuple[dict[str, Any], dict[str, Any]]:
    """The argument schema and the annotation of every parameter, by name."""
    signature = inspect.signature(fn)
    try:
        hints = get_type_hints(fn, include_extras=True)
    except Exception as exc:  # a forward reference that does not resolve
        raise TypeError(f"cannot read the type hints of tool `{name}`: {exc}") from exc
    doc = inspect.getdoc(fn) or ""
    docs = {p.arg_name: p.description.strip() for p in docstring_parser.parse(doc).params if p.description}
    properties: dict[str, dict[str, Any]] = {}
    required: list[str] = []
    annotations: dict[str, Any] = {}
    open_ended = False
    for param in signature.parameters.values():
        if param.kind is param.VAR_KEYWORD:
            open_ended = True
            continue
        if param.kind is param.VAR_POSITIONAL:
            continue  # the engine passes keyword arguments only
        if param.kind is param.POSITIONAL_ONLY:
            raise TypeError(f"tool `{name}`: parameter `{param.name}` is positional-only, "
                            "but tools are called with keyword arguments")
        hint = hints.get(param.name, Any)
        annotations[param.name] = hint
        described = _describe(hint, (), f"parameter `{param.name}` of tool `{name}`")
        if "description" not in described and param.name in docs:
            described["description"] = docs[param.name]
        if param.default is param.empty:
            required.append(param.name)
        else:
            ok, value = _json_default(param.default)
            if ok:
                described["default"] = value
        properties[param.name] = described
    schema: dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        schema["required"] = required
    if not open_ended:
        # An unknown argument would fail the call in Python; refused here, the model is told why.
        schema["additionalProperties"] = False
    return schema, annotations


def _summary(fn: Callable[..., Any]) -> str:
    doc = inspect.getdoc(fn)
    if doc:
        summary = docstring_parser.parse(doc).short_description
        if summary:
            return summary.strip()
    return ""


def _mark(fn: F, name: str | None, description: str | None, concurrent: bool,
          timeout: float | None, requires_approval: bool | Callable[[dict[str, Any]], bool]) -> F:
    if not (isinstance(requires_approval, bool) or callable(requires_approval)):
        raise TypeError("requires_approval takes True, False or a function of the arguments")
    if timeout is not None and not (math.isfinite(float(timeout)) and float(timeout) >= 0):
        raise ValueError("timeout must be a finite, non-negative number of seconds")
    if not callable(fn):
        raise TypeError(f"@tool expects a function, got {type(fn).__qualname__}")
    tool_name = name if name is not None else getattr(fn, "__name__", None)
    if not isinstance(tool_name, str) or not tool_name:
        raise TypeError("@tool needs a name: pass name=... for a callable without __name__")
    schema, annotations = _parameters_schema(fn, tool_name)

    def arguments(kwargs: dict[str, Any]) -> dict[str, Any]:
        return {k: convert(annotations.get(k, Any), v) for k, v in kwargs.items()}

    if inspect.iscoroutinefunction(fn):
        @functools.wraps(fn)
        async def wrapper(*args: Any, **kwargs: Any) -> Any:
            return await fn(*args, **arguments(kwargs))
    else:
        @functools.wraps(fn)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            return fn(*args, **arguments(kwargs))

    wrapper._taskmill_tool = True  # type: ignore[attr-defined]
    wrapper._taskmill_name = tool_name  # type: ignore[attr-defined]
    wrapper._taskmill_description = (  # type: ignore[attr-defined]
        description if description is not None else _summary(fn) or tool_name)
    wrapper._taskmill_concurrent = bool(concurrent)  # type: ignore[attr-defined]
    wrapper._taskmill_schema = schema  # type: ignore[attr-defined]
    if requires_approval is not False:
        wrapper._taskmill_requires_approval = requires_approval  # type: ignore[attr-defined]
    if timeout is not None:
        wrapper._taskmill_timeout = float(timeout)  # type: ignore[attr-defined]
    return wrapper  # type: ignore[return-value]


@overload
def tool(fn: F, /) -> F: ...
@overload
def tool(*, name: str | None = None, description: str | None = None, concurrent: bool = False,
         timeout: float | None = None,
         requires_approval: bool | Callable[[dict[str, Any]], bool] = False) -> Callable[[F], F]: ...


def tool(fn: Any = None, /, *, name: str | None = None, description: str | None = None,
         concurrent: bool = False, timeout: float | None = None,
         requires_approval: bool | Callable[[dict[str, Any]], bool] = False) -> Any:
    """Make a function a tool for `Agent.tool(...)`; the function keeps its signature.

    `@tool` takes the name from the function, the description from its docstring's summary
    and the argument schema from its type hints; parameters with defaults are optional, and
    each parameter's description comes from the docstring or `Annotated[X, "text"]`.
    `@tool(name=..., description=..., concurrent=..., timeout=...)` overrides them:
    `concurrent=True` lets calls run in parallel with the turn's other concurrent calls (for
    functions without side effects), `timeout` limits one call in seconds (zero: no limit).
    A function that outlives its timeout is not interrupted; its result is discarded.
    `requires_approval=True` makes every call wait for a person's approval (see
    `Mill.pending_approvals`); a function of the arguments (a dict) picks the calls that wait.
    """
    if fn is None:
        return lambda f: _mark(f, name, description, concurrent, timeout, requires_approval)
    return _mark(fn, name, description, concurrent, timeout, requires_approval)
