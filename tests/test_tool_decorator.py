"""The @tool decorator and Python types as schemas: what a model is shown for a function or a
result type, what the function receives, and one run end to end against the fake provider."""

import dataclasses
import enum
import inspect
import os
import subprocess
import sys
from pathlib import Path
from collections.abc import Sequence
from typing import Annotated, Any, Literal, Optional, TypedDict

import pydantic
import pytest

import taskmill

from taskmill import Agent, Anthropic, Mill, Schema, Task, schema_for, tool, _taskmill
from tests.fakes.provider_server import Reply


class Color(enum.Enum):
    """A primary color."""

    RED = "red"
    GREEN = "green"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


@dataclasses.dataclass
class Point:
    """A point on the plane.

    Attributes:
        x: Horizontal position.
        y: Vertical position.
    """

    x: float
    y: float = 0.0


class Address(TypedDict, total=False):
    street: str
    city: str


class Place(pydantic.BaseModel):
    name: str
    color: Color | None = None


def param_schema(annotation):
    def f(value): ...

    f.__annotations__ = {"value": annotation}
    return tool(f)._taskmill_schema["properties"]["value"]


SCHEMAS = [
    (str, {"type": "string"}),
    (int, {"type": "integer"}),
    (float, {"type": "number"}),
    (bool, {"type": "boolean"}),
    (None, {"type": "null"}),
    (Any, {}),
    (list[int], {"type": "array", "items": {"type": "integer"}}),
    (Sequence[str], {"type": "array", "items": {"type": "string"}}),
    (set[int], {"type": "array", "items": {"type": "integer"}}),
    (tuple[int, str], {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}],
                       "minItems": 2, "maxItems": 2}),
    (dict[str, int], {"type": "object"}),
    (Optional[int], {"type": ["integer", "null"]}),
    (int | str, {"type": ["integer", "string"]}),
    (Literal["a", "b"], {"type": "string", "enum": ["a", "b"]}),
    (Literal["a", "b"] | None, {"type": ["string", "null"], "enum": ["a", "b", None]}),
    (Color, {"type": "string", "enum": ["red", "green"], "description": "A primary color."}),
    (Level, {"type": "integer", "enum": [1, 2]}),
    (Annotated[int, "How many."], {"type": "integer", "description": "How many."}),
    (Address, {"type": "object", "properties": {"street": {"type": "string"}, "city": {"type": "string"}},
               "additionalProperties": False}),
    (Point, {"type": "object", "description": "A point on the plane.", "required": ["x"],
             "additionalProperties": False,
             "properties": {"x": {"type": "number", "description": "Horizontal position."},
                            "y": {"type": "number", "description": "Vertical position.", "default": 0.0}}}),
    (Place, {"type": "object", "required": ["name"],
             "properties": {"name": {"type": "string"},
                            "color": {"type": ["string", "null"], "enum": ["red", "green", None],
                                      "default": None}}}),
]


@pytest.mark.parametrize("annotation,expected", SCHEMAS, ids=[str(a) for a, _ in SCHEMAS])
def test_type_hints_become_schemas(annotation, expected):
    got = param_schema(annotation)
    if annotation is Place:
        got.pop("description", None)
        got["properties"]["color"].pop("description", None)
    assert got == expected
    Schema({"type": "object", "properties": {"value": got}})  # the engine compiles it


@pytest.mark.parametrize("annotation,error", [
    (bytes, "cannot describe parameter `value` of tool `f`: unsupported type bytes"),
    (dict[int, str], "cannot describe parameter `value` of tool `f`: object keys must be str"),
])
def test_types_without_a_schema_are_refused(annotation, error):
    with pytest.raises(TypeError, match=error.replace("`", ".")):
        param_schema(annotation)


@dataclasses.dataclass
class Node:
    children: "list[Node]"


def test_recursive_types_are_refused():
    class Tree(pydantic.BaseModel):
        children: list["Tree"] = []

    with pytest.raises(TypeError, match="refers to itself"):
        param_schema(Node)
    with pytest.raises(TypeError, match="`Tree` refers to itself"):
        schema_for(Tree)


GOOGLE = '''Find shops.

    Longer text that is not the summary.

    Args:
        city: The city to search.
        limit: At most this many.
    '''
NUMPY = '''Find shops.

    Parameters
    ----------
    city : str
        The city to search.
    limit : int
        At most this many.
    '''
REST = '''Find shops.

    :param city: The city to search.
    :param limit: At most this many.
    '''


@pytest.mark.parametrize("doc", [GOOGLE, NUMPY, REST], ids=["google", "numpy", "rest"])
def test_docstrings_give_the_description_and_parameter_texts(doc):
    def find_shops(city: str, limit: int = 5, open_now: Annotated[bool, "Only open ones."] = False):
        return city

    find_shops.__doc__ = doc
    marked = tool(find_shops)
    assert marked._taskmill_name == "find_shops"
    assert marked._taskmill_description == "Find shops."
    assert marked._taskmill_schema == {
        "type": "object",
        "properties": {
            "city": {"type": "string", "description": "The city to search."},
            "limit": {"type": "integer", "description": "At most this many.", "default": 5},
            "open_now": {"type": "boolean", "description": "Only open ones.", "default": False},
        },
        "required": ["city"],
        "additionalProperties": False,
    }


def test_options_and_what_the_engine_registers():
    @tool(name="lookup", description="Look it up.", concurrent=True, timeout=2.5)
    async def find(key: str, **extra) -> str:
        return key

    info = _taskmill._tool_info(find)
    assert info["name"] == "lookup" and info["description"] == "Look it up."
    assert info["concurrent"] is True and info["timeout"] == {"fixed_ms": 2500}
    assert "additionalProperties" not in info["schema"]  # **extra takes anything
    assert inspect.iscoroutinefunction(find)

    @tool
    def undocumented(x: int):
        return x

    assert undocumented._taskmill_description == "undocumented"
    assert _taskmill._tool_info(undocumented)["timeout"] is None

    with pytest.raises(TypeError, match="positional-only"):
        @tool
        def positional(x: int, /):
            return x


def test_the_function_keeps_its_signature_and_gets_typed_arguments():
    seen = {}

    def place(point: Point, color: Color, where: Place, scale: float = 1.0,
              tags: tuple[str, ...] = (), home: Address | None = None, path: Sequence[Point] = (),
              levels: set[Level] = frozenset()) -> str:
        seen.update(point=point, color=color, where=where, scale=scale, tags=tags, home=home, path=path,
                    levels=levels)
        return "ok"

    marked = tool(place)
    assert inspect.signature(marked) == inspect.signature(place)
    assert marked.__name__ == "place" and marked.__wrapped__ is place
    # The engine calls with the JSON arguments as keywords.
    marked(point={"x": 1, "y": 2}, color="green", where={"name": "shop", "color": "red"}, scale=2,
           tags=["a", "b"], home={"city": "Oslo"}, path=[{"x": 0}, {"x": 1, "y": 1}], levels=[2])
    assert seen["point"] == Point(1.0, 2.0) and isinstance(seen["point"].x, float)
    assert seen["color"] is Color.GREEN
    assert seen["where"] == Place(name="shop", color=Color.RED)
    assert seen["scale"] == 2.0 and isinstance(seen["scale"], float)
    assert seen["tags"] == ("a", "b") and seen["home"] == {"city": "Oslo"}
    assert seen["path"] == [Point(0.0), Point(1.0, 1.0)] and seen["levels"] == {Level.HIGH}
    # Direct calls with real values pass them through unchanged.
    p = Point(3, 4)
    marked(point=p, color=Color.RED, where=Place(name="x"))
    assert seen["point"] is p and seen["scale"] == 1.0


# -- Pydantic models as result schemas --------------------------------------------------------


class Size(str, enum.Enum):
    SMALL = "small"
    LARGE = "large"


class Dimensions(pydantic.BaseModel):
    width: int
    height: int = pydantic.Field(gt=0, description="In pixels.")


class Report(pydantic.BaseModel):
    """A short report."""

    title: str
    size: Size
    dimensions: Dimensions
    note: Optional[str] = None
    tags: list[str] = []


def test_a_pydantic_model_becomes_a_result_schema():
    flat = schema_for(Dimensions)
    assert flat == {"type": "object", "required": ["width", "height"],
                    "properties": {"width": {"type": "integer"},
                                   "height": {"type": "integer", "minimum": 1, "description": "In pixels."}}}
    report = schema_for(Report)
    assert "$defs" not in report and "$ref" not in str(report)
    assert report["description"] == "A short report."
    assert report["properties"]["size"] == {"type": "string", "enum": ["small", "large"]}
    assert report["properties"]["dimensions"]["properties"] == flat["properties"]
    assert report["properties"]["note"] == {"type": ["string", "null"], "default": None}

    schema = Schema(report)
    value, repaired = schema.validate(
        {"title": "t", "size": " Large ", "dimensions": {"width": "3", "height": 2}})
    assert repaired == ["/dimensions/width", "/size"]
    assert Report.model_validate(value).size is Size.LARGE
    for bad in ({"title": "t", "size": "huge", "dimensions": {"width": 1, "height": 1}},
                {"title": "t", "size": "small", "dimensions": {"width": 1, "height": 0}},
                {"title": "t", "size": "small"}):
        with pytest.raises(RuntimeError, match="Schema validation failed"):
            schema.validate(bad)


def test_formats_the_engine_does_not_know_move_to_the_description():
    class Event(pydantic.BaseModel):
        when: pydantic.AwareDatetime = pydantic.Field(description="When it happened.")

    assert schema_for(Event)["properties"]["when"] == {
        "type": "string", "description": "When it happened. (format: date-time)"}


def test_task_and_schema_accept_a_model_class():
    task = Task("write a report", schema=Report)
    assert task.get_schema() is not None
    assert Schema(Report).validate({"title": "t", "size": "small", "dimensions": {"width": 1, "height": 1}})
    with pytest.raises(RuntimeError, match="top-level type must be object"):
        Task("x", schema=int)
    with pytest.raises(TypeError):
        Task("x", schema={"type": "object"})


# -- end to end ------------------------------------------------------------------------------


async def test_a_decorated_tool_and_a_model_result_end_to_end(fake_provider, tmp_path):
    calls = []

    @tool
    def measure(item: str, unit: Literal["px", "cm"] = "px") -> dict:
        """Measure an item.

        Args:
            item: What to measure.
            unit: The unit of the answer.
        """
        calls.append((item, unit))
        return {"width": 3, "height": 4, "unit": unit}

    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "measure", {"item": "logo", "unit": "PX"})], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("c2", "finish", {"title": "Logo", "size": "small",
                                                       "dimensions": {"width": 3, "height": "4"}})],
                        stop_reason="tool_use"),
    )
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    agent = Agent().provider(Anthropic("test-key", base_url=fake_provider.url)).model("claude-test")
    mill.add_agent(agent.tool(measure))
    task_id = mill.add_task(Task("Report on the logo's size.", schema=Report))
    report = Report.model_validate(await mill.finish_task(task_id))

    assert report == Report(title="Logo", size=Size.SMALL, dimensions=Dimensions(width=3, height=4))
    assert calls == [("logo", "px")]  # the enum's case was repaired before the call
    first = fake_provider.requests[0].json()
    [offered] = [t for t in first["tools"] if t["name"] == "measure"]
    assert offered["description"] == "Measure an item."
    assert offered["input_schema"]["properties"]["item"]["description"] == "What to measure."
    finish = [t for t in first["tools"] if t["name"] == "finish"][0]
    assert finish["input_schema"]["properties"]["size"]["enum"] == ["small", "large"]
    result = fake_provider.requests[1].json()["messages"][-1]["content"][0]
    assert result["content"] == '{"height":4,"unit":"px","width":3}'


def test_the_readme_program_runs(fake_provider, tmp_path):
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    program = readme.split("## A first program", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    fake_provider.script(
        Reply.anthropic(tool_calls=[("c1", "temperature", {"city": "Oslo"})], stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("c2", "finish", {"city": "Oslo", "celsius": "21.5"})], stop_reason="tool_use"),
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LITELLM_", "MISTRAL_", "OPENAI_", "ANTHROPIC_"))}
    env.update(ANTHROPIC_API_KEY="test-key", ANTHROPIC_BASE_URL=fake_provider.url, MODEL="claude-test",
               PYTHONPATH=os.path.abspath(Path(taskmill.__file__).parent.parent))
    run = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "city='Oslo' celsius=21.5\n"
    result = fake_provider.requests[1].json()["messages"][-1]["content"][0]
    assert result["content"] == "21.5"
