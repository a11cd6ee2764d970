"""The Schema class: construction, validation, conversions and exceptions."""

import copy
import threading

import pytest

import taskmill
from taskmill import Schema

NUMBER = {"type": "object", "properties": {"n": {"type": "integer"}}}


def test_exported():
    assert "Schema" in taskmill.__all__
    assert taskmill.Schema is taskmill._taskmill.Schema
    assert "constrains the result" in Schema.__doc__
    assert "JSON pointer" in Schema.validate.__doc__


def test_validate_returns_kept_value_and_repaired_pointers():
    schema = Schema(NUMBER)
    assert schema.validate({"n": "5"}) == ({"n": 5}, ["/n"])
    assert schema.validate({"n": 5}) == ({"n": 5}, [])
    kept, repaired = schema.validate({"n": "5.0", "z": [1.5, None], "a": True})
    assert kept == {"a": True, "n": 5, "z": [1.5, None]}
    assert list(kept) == ["a", "n", "z"]
    assert type(kept["n"]) is int and repaired == ["/n"]
    colors = Schema({"type": "object", "properties": {"c": {"enum": ["Red", "Green"]}}})
    assert colors.validate({"c": " red "}) == ({"c": "Red"}, ["/c"])
    # The root given as JSON text is retyped, with the empty pointer.
    assert Schema({"type": "object"}).validate('{"a": 1}') == ({"a": 1}, [""])


@pytest.mark.parametrize(
    "document, message",
    [
        ('{"type": "object"}', "Invalid schema: at <root>: top-level type must be object"),
        ({"type": "array"}, "Invalid schema: at <root>: top-level type must be object"),
        (None, "Invalid schema: at <root>: top-level type must be object"),
        ({"type": "object", "format": "x"}, "Invalid schema: at <root>: unsupported keyword `format`"),
        (
            {"type": "object", "properties": {"a/b": {"type": "strin"}}},
            "Invalid schema: at /properties/a~1b: `type` has unknown type `strin`",
        ),
    ],
)
def test_compile_errors_raise_runtime_error(document, message):
    with pytest.raises(RuntimeError) as info:
        Schema(document)
    assert str(info.value) == message


def test_violations_raise_runtime_error():
    with pytest.raises(RuntimeError) as info:
        Schema(NUMBER).validate({"n": "5.5"})
    assert str(info.value) == (
        "Schema validation failed:\n- /n: expected type integer, got string: send the value unquoted"
    )
    with pytest.raises(RuntimeError, match=r"^Schema validation failed:\n- expected type object, got number$"):
        Schema(NUMBER).validate(3)


def test_conversion_failures_raise_value_error():
    with pytest.raises(ValueError):
        Schema({"type": "object", "const": b"bytes"})
    with pytest.raises(ValueError):
        Schema({"type": "object", 1: "x"})
    with pytest.raises(ValueError, match="JSON number out of range"):
        Schema(NUMBER).validate({"n": 2**64})
    with pytest.raises(ValueError):
        Schema(NUMBER).validate({"n": object()})


def test_deep_nesting_fails_cleanly():
    deep = {}
    for _ in range(100_000):
        deep = {"type": "object", "properties": {"a": deep}}
    with pytest.raises(ValueError):
        Schema(deep)
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(ValueError):
        Schema({"type": "object"}).validate({"a": value})
    # Deep JSON text inside a string stays a string, so it is rejected, not retyped.
    text = "[" * 100_000 + "]" * 100_000
    schema = Schema({"type": "object", "properties": {"a": {"type": "array"}}})
    with pytest.raises(RuntimeError, match="send it as JSON"):
        schema.validate({"a": text})


def test_copies_share_and_threads_validate_concurrently():
    schema = Schema(NUMBER)
    assert copy.copy(schema).validate({"n": "1"}) == ({"n": 1}, ["/n"])
    assert copy.deepcopy(schema).validate({"n": 2}) == ({"n": 2}, [])
    results = []

    def work(i):
        results.append(schema.validate({"n": str(i)}))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r[0]["n"] for r in results) == list(range(8))


def test_wrong_argument_count_is_type_error():
    with pytest.raises(TypeError):
        Schema()
    with pytest.raises(TypeError):
        Schema(NUMBER).validate()
