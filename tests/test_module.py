"""The module frame: import, registration, conversions between Python and JSON values."""

import dataclasses
import json
import math
import subprocess
import sys
from collections import OrderedDict, UserDict

import pytest

import taskmill
from taskmill import _taskmill


def test_import_builds_no_runtime_and_package_reexports():
    # A fresh interpreter: earlier tests in this one have built the runtime already.
    probe = "import taskmill; print(taskmill._taskmill._runtime_started())"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
    assert issubclass(taskmill.InternalFailure, BaseException)
    assert not issubclass(taskmill.InternalFailure, Exception)
    assert "InternalFailure" in taskmill.__all__
    assert all(not name.startswith("_") for name in taskmill.__all__)


@dataclasses.dataclass
class Point:
    x: int
    y: list


class Seq:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        return i * 10


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (0, "0"),
        (-(2**63), str(-(2**63))),
        (2**63 - 1, str(2**63 - 1)),
        (2**63, "9223372036854775808"),
        (2**64 - 1, "18446744073709551615"),
        (1.5, "1.5"),
        (math.nan, "null"),
        (math.inf, "null"),
        (-math.inf, "null"),
        ("h\u00e9", '"h\u00e9"'),
        ([1, (2, 3)], "[1,[2,3]]"),
        ({"b": 1, "a": [True]}, '{"a":[true],"b":1}'),
        (OrderedDict([("z", 1), ("y", 2)]), '{"y":2,"z":1}'),
        (frozenset([7]), "[7]"),
        (range(3), "[0,1,2]"),
        (Seq(), "[0,10]"),
        (UserDict({"k": "v"}), '{"k":"v"}'),
        (Point(1, [2]), '{"x":1,"y":[2]}'),
    ],
)
def test_python_to_json(value, expected):
    assert _taskmill._value_to_json(value) == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (2**64, "JSON number out of range"),
        (-(2**63) - 1, "JSON number out of range"),
        ({1: "x"}, "key must be a string"),
        (b"raw", "invalid type: byte array, expected any valid JSON value"),
        (bytearray(b"raw"), "invalid type: byte array, expected any valid JSON value"),
        (object(), "unsupported type object"),
        ([Point], "unsupported type type"),
        ({"nested": [1, {"deep": 1j}]}, "unsupported type complex"),
    ],
)
def test_python_to_json_errors(value, message):
    with pytest.raises(ValueError) as info:
        _taskmill._value_to_json(value)
    assert str(info.value) == message


def test_self_referencing_list_is_refused_not_a_crash():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        _taskmill._value_to_json(loop)


def test_json_to_python_sorts_keys_and_keeps_types():
    value = _taskmill._roundtrip({"b": 1, "a": {"d": None, "c": 2.5}, "u": 2**63})
    assert list(value) == ["a", "b", "u"]
    assert list(value["a"]) == ["c", "d"]
    assert value == {"a": {"c": 2.5, "d": None}, "b": 1, "u": 2**63}
    assert type(_taskmill._roundtrip(True)) is bool
    assert _taskmill._json_to_value('[1, 2.0, "x", false, null]') == [1, 2.0, "x", False, None]


def test_json_parse_errors_are_runtime_errors_with_position():
    with pytest.raises(RuntimeError) as info:
        _taskmill._json_to_value("[1, oops]")
    assert "line 1, column" in str(info.value)


def test_templates_keep_dict_order_and_refuse_non_strings():
    assert _taskmill._templates({"b": "2", "a": "1"}) == [("b", "2"), ("a", "1")]
    with pytest.raises(TypeError):
        _taskmill._templates({"a": 1})
    with pytest.raises(TypeError):
        _taskmill._templates({1: "a"})


def test_large_values_round_trip():
    big = {f"k{i}": list(range(50)) for i in range(2000)}
    assert _taskmill._roundtrip(big) == big
    assert json.loads(_taskmill._value_to_json(big)) == big
