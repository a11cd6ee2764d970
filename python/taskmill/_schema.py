"""Python types as the JSON schemas the engine accepts, and JSON values back as those types.

The engine takes a subset of JSON Schema: no `$ref`, no `format`, `additionalProperties`
only as a boolean. `schema_for` describes str, int, float, bool, None, `list[...]`,
`tuple[...]`, `set[...]`, `dict[str, ...]`, `Optional`/`X | None`, other unions,
`Literal[...]`, `Enum`, `TypedDict`, dataclasses and Pydantic models (when Pydantic is
installed) within that subset; `Annotated[X, "text"]` adds a description. `convert` turns a
JSON value that passed such a schema back into the annotated type.
"""

from __future__ import annotations

import collections.abc as abc
import dataclasses
import enum
import inspect
import types
import typing
from typing import Any, Literal, TypeVar, Union, get_args, get_origin, get_type_hints

import docstring_parser

__all__ = ["schema_for", "model_schema", "convert", "field_docs", "typed_result", "result"]

T = TypeVar("T")

# The keywords the engine compiles; anything else in a generated schema is dropped or folded.
_KEYWORDS = frozenset({
    "type", "required", "properties", "additionalProperties", "items", "prefixItems", "enum",
    "const", "minimum", "maximum", "minLength", "maxLength", "pattern", "minItems", "maxItems",
    "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "$schema", "$id", "$comment",
    "title", "description", "default", "examples",
})
_SCHEMA_LISTS = ("prefixItems", "allOf", "anyOf", "oneOf")
_SCHEMA_ONES = ("items", "not", "if", "then", "else")

# Origins of parameterised collections (`list[int]`, `Sequence[int]`, ...), by the kind of
# Python value they convert back to.
_LISTS = (list, abc.Sequence, abc.MutableSequence, abc.Iterable, abc.Collection)
_SETS = (set, frozenset, abc.Set, abc.MutableSet)
_MAPPINGS = (dict, abc.Mapping, abc.MutableMapping)

_PRIMITIVES: dict[Any, dict[str, Any]] = {
    str: {"type": "string"},
    int: {"type": "integer"},
    float: {"type": "number"},
    bool: {"type": "boolean"},
    type(None): {"type": "null"},
    None: {"type": "null"},
}


def _is_pydantic_model(tp: Any) -> bool:
    return isinstance(tp, type) and hasattr(tp, "model_json_schema") and hasattr(tp, "model_validate")


def _is_typed_dict(tp: Any) -> bool:
    return isinstance(tp, type) and issubclass(tp, dict) and hasattr(tp, "__required_keys__")


def _is_union(origin: Any) -> bool:
    return origin is Union or origin is types.UnionType


def _json_default(value: Any) -> tuple[bool, Any]:
    """A parameter default as JSON, when it has a JSON form."""
    if isinstance(value, enum.Enum):
        value = value.value
    if value is None or isinstance(value, (bool, int, float, str)):
        return True, value
    if isinstance(value, (list, tuple)):
        items = [_json_default(v) for v in value]
        if all(ok for ok, _ in items):
            return True, [v for _, v in items]
    return False, None


def field_docs(obj: Any) -> dict[str, str]:
    """Per-name descriptions from a docstring's parameter or attribute sections (Google,
    NumPy or reST style)."""
    doc = inspect.getdoc(obj)
    if not doc:
        return {}
    parsed = docstring_parser.parse(doc)
    return {p.arg_name: p.description.strip() for p in parsed.params if p.description}


def _class_summary(cls: type) -> str | None:
    doc = cls.__dict__.get("__doc__")
    if not doc or not isinstance(doc, str):
        return None
    # A dataclass without a docstring gets its signature as __doc__: not a description.
    if dataclasses.is_dataclass(cls) and doc.startswith(cls.__name__ + "("):
        return None
    summary = docstring_parser.parse(inspect.cleandoc(doc)).short_description
    return summary.strip() if summary else None


def _object_schema(properties: dict[str, dict[str, Any]], required: list[str], closed: bool,
                   description: str | None = None) -> dict[str, Any]:
    schema: dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        schema["required"] = required
    if closed:
        schema["additionalProperties"] = False
    if description:
        schema["description"] = description
    return schema


def _fields_schema(owner: type, hints: dict[str, Any], required: set[str], defaults: dict[str, Any],
                   stack: tuple[Any, ...]) -> dict[str, Any]:
    docs = field_docs(owner)
    properties = {}
    for name, hint in hints.items():
        schema = _describe(hint, stack + (owner,), f"field `{name}` of `{owner.__qualname__}`")
        if name in docs and "description" not in schema:
            schema["description"] = docs[name]
        if name in defaults:
            ok, value = _json_default(defaults[name])
            if ok:
                schema["default"] = value
        properties[name] = schema
    return _object_schema(properties, [n for n in hints if n in required], True, _class_summary(owner))


def _describe(tp: Any, stack: tuple[Any, ...], where: str) -> dict[str, Any]:
    """The schema of one annotation. `stack` holds the classes being described, to refuse
    recursive types; `where` names the annotation in errors."""
    if tp is Any or tp is inspect.Parameter.empty or tp is object:
        return {}
    if tp in _PRIMITIVES:
        return dict(_PRIMITIVES[tp])
    origin = get_origin(tp)
    args = get_args(tp)
    if origin is typing.Annotated:
        schema = _describe(args[0], stack, where)
        for meta in args[1:]:
            text = meta if isinstance(meta, str) else getattr(meta, "description", None)
            if isinstance(text, str) and text:
                schema["description"] = text
        return schema
    if _is_union(origin):
        members = [a for a in args if a is not type(None)]
        nullable = len(members) < len(args)
        described = [_describe(a, stack, where) for a in members]
        if nullable:
            described.append({"type": "null"})
        return _simplify_any_of(described)
    if origin is Literal:
        values = [v.value if isinstance(v, enum.Enum) else v for v in args]
        schema = {"enum": values}
        kinds = {_json_type(v) for v in values}
        if len(kinds) == 1 and None not in kinds:
            schema = {"type": kinds.pop(), "enum": values}
        return schema
    if origin in _LISTS or origin in _SETS:
        return {"type": "array", "items": _describe(args[0], stack, where) if args else {}}
    if tp in (list, set, frozenset, tuple):
        return {"type": "array"}
    if origin is tuple:
        if len(args) == 2 and args[1] is Ellipsis:
            return {"type": "array", "items": _describe(args[0], stack, where)}
        if args == ((),):  # tuple[()]
            return {"type": "array", "maxItems": 0}
        return {"type": "array", "prefixItems": [_describe(a, stack, where) for a in args],
                "minItems": len(args), "maxItems": len(args)}
    if origin in _MAPPINGS:
        if args and args[0] is not str:
            raise TypeError(f"cannot describe {where}: object keys must be str, not {args[0]!r}")
        # The engine cannot constrain the members' values; the handler still receives them.
        return {"type": "object"}
    if tp is dict:
        return {"type": "object"}
    if isinstance(tp, type) and issubclass(tp, enum.Enum):
        values = [m.value for m in tp]
        schema = {"enum": values}
        kinds = {_json_type(v) for v in values}
        if len(kinds) == 1 and None not in kinds:
            schema = {"type": kinds.pop(), "enum": values}
        summary = _class_summary(tp)
        if summary:
            schema["description"] = summary
        return schema
    if isinstance(tp, type) and tp in stack:
        raise TypeError(f"cannot describe {where}: `{tp.__qualname__}` refers to itself, "
                        "and recursive types have no schema here")
    if _is_pydantic_model(tp):
        return model_schema(tp)
    if dataclasses.is_dataclass(tp) and isinstance(tp, type):
        hints = _hints(tp, where)
        fields = [f for f in dataclasses.fields(tp) if f.init]
        defaults = {f.name: f.default for f in fields if f.default is not dataclasses.MISSING}
        required = {f.name for f in fields
                    if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING}
        return _fields_schema(tp, {f.name: hints.get(f.name, Any) for f in fields}, required, defaults,
                              stack)
    if _is_typed_dict(tp):
        hints = _hints(tp, where)
        return _fields_schema(tp, hints, set(tp.__required_keys__), {}, stack)
    name = getattr(tp, "__qualname__", None) or repr(tp)
    raise TypeError(f"cannot describe {where}: unsupported type {name}")


def _hints(tp: type, where: str) -> dict[str, Any]:
    try:
        return get_type_hints(tp, include_extras=True)
    except Exception as exc:  # a forward reference that does not resolve
        raise TypeError(f"cannot describe {where}: cannot read the type hints of "
                        f"`{tp.__qualname__}`: {exc}") from exc


def _json_type(value: Any) -> str | None:
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    return None


def _simplify_any_of(members: list[dict[str, Any]]) -> dict[str, Any]:
    """`X | None` as a type list where that means the same, so the engine's repairs (which
    never look inside anyOf) still apply to X."""
    if len(members) == 1:
        return members[0]
    nulls = [m for m in members if m == {"type": "null"}]
    others = [m for m in members if m != {"type": "null"}]
    if len(nulls) == 1 and len(others) == 1 and isinstance(others[0].get("type"), str):
        merged = dict(others[0])
        merged["type"] = [merged["type"], "null"]
        # enum and const constrain every type: null must be listed to stay allowed.
        if "const" in merged:
            merged["enum"] = [merged.pop("const"), None]
        elif "enum" in merged and None not in merged["enum"]:
            merged["enum"] = [*merged["enum"], None]
        return merged
    if all(set(m) == {"type"} and isinstance(m["type"], str) for m in members):
        names = []
        for m in members:
            if m["type"] not in names:
                names.append(m["type"])
        return {"type": names}
    return {"anyOf": members}


def model_schema(model: type) -> dict[str, Any]:
    """A Pydantic model's JSON schema in the engine's subset: `$defs` and `$ref` inlined
    (recursive models refused with TypeError), `format` and other keywords the engine does not
    know folded into the description or dropped, nullable unions as type lists."""
    document: dict[str, Any] = getattr(model, "model_json_schema")()
    defs = document.get("$defs", {})
    normalised: dict[str, Any] = _normalise(document, defs, (), model.__name__)
    return normalised


def _normalise(node: Any, defs: dict[str, Any], refs: tuple[str, ...], model: str) -> Any:
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        ref = node["$ref"]
        name = ref.rsplit("/", 1)[-1]
        if not ref.startswith("#/$defs/") or name not in defs:
            raise TypeError(f"cannot describe `{model}`: unresolvable reference {ref}")
        if name in refs:
            raise TypeError(f"cannot describe `{model}`: `{name}` refers to itself, "
                            "and recursive models have no schema here")
        target = _normalise(defs[name], defs, refs + (name,), model)
        # Members beside a $ref (a description, a default) refine the referenced schema.
        rest = {k: v for k, v in node.items() if k != "$ref"}
        if rest:
            target = {**target, **_normalise(rest, defs, refs, model)}
        return target
    out: dict[str, Any] = {}
    notes: list[str] = []
    for key, value in node.items():
        if key == "properties" and isinstance(value, dict):
            out[key] = {k: _normalise(v, defs, refs, model) for k, v in value.items()}
        elif key in _SCHEMA_LISTS and isinstance(value, list):
            out[key] = [_normalise(v, defs, refs, model) for v in value]
        elif key in _SCHEMA_ONES:
            out[key] = _normalise(value, defs, refs, model)
        elif key == "additionalProperties":
            if isinstance(value, bool):
                out[key] = value
            # A schema for the values (dict[str, X]) is beyond the engine: members go unchecked.
        elif key == "format":
            notes.append(f"format: {value}")
        elif key == "exclusiveMinimum" and isinstance(value, int) and node.get("type") == "integer":
            out["minimum"] = value + 1
        elif key == "exclusiveMaximum" and isinstance(value, int) and node.get("type") == "integer":
            out["maximum"] = value - 1
        elif key in ("exclusiveMinimum", "exclusiveMaximum"):
            notes.append(f"{'greater' if key == 'exclusiveMinimum' else 'less'} than {value}")
        elif key == "title":
            pass  # Pydantic's titles repeat the names: tokens for nothing
        elif key in _KEYWORDS:
            out[key] = value
    if notes:
        text = "; ".join(notes)
        out["description"] = f"{out['description']} ({text})" if out.get("description") else f"({text})"
    if "anyOf" in out:
        rest = {k: v for k, v in out.items() if k != "anyOf"}
        simplified = _simplify_any_of(out["anyOf"])
        if "anyOf" not in simplified and not (set(simplified) & set(rest)) - {"description", "default"}:
            out = {**simplified, **rest}
    return out


def schema_for(tp: Any) -> dict[str, Any]:
    """The JSON schema of a type, in the subset the engine compiles. For a task's result the
    type must describe an object: a dataclass, a TypedDict or a Pydantic model."""
    return _describe(tp, (), f"`{getattr(tp, '__qualname__', tp)!s}`")


# -- JSON values back to Python values --------------------------------------------------------


def convert(tp: Any, value: Any) -> Any:
    """A JSON value that matched `schema_for(tp)` as a value of `tp`: dataclasses, Pydantic
    models and enums constructed, floats as float, tuples and sets as such. Values of other
    types, and values already of the right type, pass through."""
    if tp is Any or tp is inspect.Parameter.empty or value is None:
        return value
    origin = get_origin(tp)
    args = get_args(tp)
    if origin is typing.Annotated:
        return convert(args[0], value)
    if _is_union(origin):
        members = [a for a in args if a is not type(None)]
        return convert(members[0], value) if len(members) == 1 else value
    if tp is float and isinstance(value, int) and not isinstance(value, bool):
        return float(value)
    if origin is tuple and isinstance(value, list):
        if len(args) == 2 and args[1] is Ellipsis:
            return tuple(convert(args[0], v) for v in value)
        return tuple(convert(a, v) for a, v in zip(args, value)) if len(args) == len(value) else tuple(value)
    if (origin in _LISTS or origin in _SETS) and isinstance(value, list):
        items = [convert(args[0], v) for v in value] if args else value
        if origin in _SETS:
            return frozenset(items) if origin is frozenset else set(items)
        return items
    if origin in _MAPPINGS and isinstance(value, dict) and len(args) == 2:
        return {k: convert(args[1], v) for k, v in value.items()}
    if not isinstance(tp, type):
        return value
    if _is_typed_dict(tp):
        if not isinstance(value, dict):
            return value
        hints = get_type_hints(tp, include_extras=True)
        return {k: convert(hints.get(k, Any), v) for k, v in value.items()}
    if isinstance(value, tp):
        return value
    if issubclass(tp, enum.Enum):
        return tp(value)
    if _is_pydantic_model(tp):
        return getattr(tp, "model_validate")(value)
    if dataclasses.is_dataclass(tp) and isinstance(value, dict):
        hints = get_type_hints(tp, include_extras=True)
        return tp(**{k: convert(hints.get(k, Any), v) for k, v in value.items()})
    return value


# -- Results as typed values ------------------------------------------------------------------


def _mismatch(where: str, why: str, violations: Any) -> Exception:
    from _taskmill import SchemaError

    error = SchemaError(f"{where}: {why}")
    error.violations = violations
    return error


def typed_result(tp: type[T], value: Any, task_id: str) -> T:
    """A task's result built as `tp` (a Pydantic model, a dataclass or a TypedDict): checked
    against the schema of `tp` by the engine first (and repaired where the engine repairs),
    then built. A result that does not fit raises SchemaError naming the task, with the
    violations."""
    from _taskmill import Schema, SchemaError

    where = f"The result of task {task_id} is not a {getattr(tp, '__qualname__', tp)!s}"
    try:
        checked, _repaired = Schema(tp).validate(value)
    except SchemaError as e:
        raise _mismatch(where, str(e), e.violations) from None
    try:
        return typing.cast(T, convert(tp, checked))
    except Exception as e:  # a model's own validators, a dataclass's __post_init__
        raise _mismatch(where, str(e), []) from e


def result(task: Any, tp: type[T]) -> T:
    """The result of a finished task as `tp` (a Pydantic model, a dataclass or a TypedDict),
    checked as `finish_task(..., output_type=tp)` checks it. A task without a result raises
    TaskError naming it."""
    from _taskmill import TaskError

    value = task.get_result()
    if value is None:
        raise TaskError(f"Task {task.get_id()} has no result (its status is "
                        f"{task.get_status()})")
    return typed_result(tp, value, task.get_id())
