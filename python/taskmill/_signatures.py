"""Signatures for `inspect.signature()` on the extension's functions and methods.

nanobind functions describe themselves only through `__nb_signature__` (the text the stub
generator reads); `inspect` knows nothing of it and fails with "no signature found for
builtin". Each function and method of the module is therefore replaced, once, by a thin
Python function carrying the parsed signature and the same name, docstring and module, and
calling the original (kept as `__wrapped__`).
"""

from __future__ import annotations

import ast
import functools
import inspect
import re
import types
from typing import Any, Callable

_DEFAULT_MARK = re.compile(r"\\(\d+)")


def _is_nanobind_function(value: object) -> bool:
    kind = type(value)
    return kind.__module__ == "nanobind" and kind.__name__ in ("nb_func", "nb_method")


def _parse(text: str, defaults: tuple[Any, ...] | None) -> inspect.Signature:
    """The signature of one rendered overload: 'def name(a: int, b: str = \\0) -> T'."""
    marked = _DEFAULT_MARK.sub(lambda m: f"__default_{m.group(1)}__", text)
    function = ast.parse(marked + ": ...").body[0]
    assert isinstance(function, ast.FunctionDef)
    args = function.args

    def annotation(node: ast.expr | None) -> Any:
        return inspect.Parameter.empty if node is None else ast.unparse(node)

    def default(node: ast.expr | None) -> Any:
        if node is None:
            return inspect.Parameter.empty
        if isinstance(node, ast.Name) and node.id.startswith("__default_"):
            return (defaults or ())[int(node.id[len("__default_"):-2])]
        try:
            return ast.literal_eval(node)
        except ValueError:
            return inspect.Parameter.empty

    params: list[inspect.Parameter] = []
    positional = args.posonlyargs + args.args
    padded = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, value) in enumerate(zip(positional, padded)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if i < len(args.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        params.append(inspect.Parameter(arg.arg, kind, default=default(value),
                                        annotation=annotation(arg.annotation)))
    if args.vararg:
        params.append(inspect.Parameter(args.vararg.arg, inspect.Parameter.VAR_POSITIONAL,
                                        annotation=annotation(args.vararg.annotation)))
    for arg, value in zip(args.kwonlyargs, args.kw_defaults):
        params.append(inspect.Parameter(arg.arg, inspect.Parameter.KEYWORD_ONLY,
                                        default=default(value),
                                        annotation=annotation(arg.annotation)))
    if args.kwarg:
        params.append(inspect.Parameter(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD,
                                        annotation=annotation(args.kwarg.annotation)))
    return inspect.Signature(params, return_annotation=annotation(function.returns))


def signature_of(function: Any) -> inspect.Signature:
    """The signature of a nanobind function; `(*args, **kwargs)` for one with overloads
    (inspect describes a single signature)."""
    overloads = function.__nb_signature__
    if len(overloads) != 1:
        return inspect.Signature([
            inspect.Parameter("args", inspect.Parameter.VAR_POSITIONAL),
            inspect.Parameter("kwargs", inspect.Parameter.VAR_KEYWORD),
        ])
    text, _doc, defaults = overloads[0]
    return _parse(text, defaults)


def _wrap(function: Any, qualname: str) -> Callable[..., Any]:
    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        return function(*args, **kwargs)

    call.__qualname__ = qualname
    try:
        call.__signature__ = signature_of(function)  # type: ignore[attr-defined]
    except (SyntaxError, IndexError, AssertionError):
        pass  # a signature this parser cannot read stays as inspect finds it
    return call


def attach(module: types.ModuleType) -> None:
    """Gives every function of `module` and every method of its classes a signature."""
    if getattr(module, "_signatures_attached", False):
        return
    for name, value in list(vars(module).items()):
        if _is_nanobind_function(value):
            setattr(module, name, _wrap(value, name))
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in list(vars(value).items()):
                if not _is_nanobind_function(member) or (
                        attr.startswith("__") and attr != "__init__"):
                    continue
                wrapped = _wrap(member, f"{name}.{attr}")
                # A static method is a plain nb_func: it must not bind the instance.
                is_static = type(member).__name__ == "nb_func"
                setattr(value, attr, staticmethod(wrapped) if is_static else wrapped)
            # Older 3.11 releases do not look through a replaced __init__ of a class whose
            # metaclass is not `type`: the class carries its call signature itself.
            init = vars(value).get("__init__")
            signature = getattr(init, "__signature__", None)
            if signature is not None:
                params = list(signature.parameters.values())
                if params and params[0].kind in (inspect.Parameter.POSITIONAL_ONLY,
                                                 inspect.Parameter.POSITIONAL_OR_KEYWORD):
                    params = params[1:]
                value.__signature__ = signature.replace(  # type: ignore[attr-defined]
                    parameters=params, return_annotation=inspect.Signature.empty)
    module._signatures_attached = True  # type: ignore[attr-defined]
