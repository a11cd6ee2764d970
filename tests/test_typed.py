"""The typed surface: properties beside the accessors, TaskStatus, and results built as the
Pydantic model, dataclass or TypedDict a caller names."""

from __future__ import annotations

import dataclasses
import inspect
from typing import TypedDict

import pydantic
import pytest

import _taskmill
import taskmill
from taskmill import Event, Knowledge, Mill, Page, Schema, SchemaError, Task, TaskError, TaskStatus
from taskmill.testing import FakeProvider

# Accessors whose plain name the class already uses for a builder of the same value: the
# builder keeps the name (`Event("x").task_id("t-1")`), and the value is read with `get_*`.
BUILDERS = {("Event", "data"), ("Event", "task_id"), ("Event", "agent_id"),
            ("Model", "context_window"), ("Model", "reasoning_effort")}


class Animal(pydantic.BaseModel):
    name: str
    legs: int


@dataclasses.dataclass
class AnimalRecord:
    name: str
    legs: int


class AnimalDict(TypedDict):
    name: str
    legs: int


@pytest.fixture
def fake():
    with FakeProvider() as server:
        yield server


async def finished_mill(fake: FakeProvider, tmp_path, schema=Animal) -> tuple[Mill, str]:
    mill = Mill(str(tmp_path / "m")).on_event(lambda m, e: None)
    mill.add_agent(fake.agent())
    fake.reply_tool_call("finish", {"name": "spider", "legs": "8"})  # repaired to 8
    task_id = mill.add_task(Task("Describe a spider.", schema=schema))
    await mill.finish()
    return mill, task_id


def shown(value: object) -> str:
    """Records without equality of their own (a Task, a Reply) compare by what they show; a
    handle (a Schema) by its type, as each read makes a new handle on the same value."""
    text = repr(value)
    return type(value).__name__ if " object at 0x" in text else text


async def test_every_accessor_has_a_property_with_the_same_value(fake, tmp_path):
    mill, task_id = await finished_mill(fake, tmp_path)
    store = Knowledge(str(tmp_path / "k"))
    store.get_pages().save(Page("p", "a page", "text", tags=["t"]))
    task = mill.get_task(task_id)
    samples = {
        "Mill": mill, "Task": task, "Event": mill.find_events(f"task.id = {task_id}")[-1],
        "Reply": task.get_replies()[-1], "ReplyContent": task.get_replies()[-1].get_content()[0],
        "Knowledge": store, "Pages": store.get_pages(), "Page": store.get_pages().get_page("p"),
        "Model": taskmill.Model("m").context_window(10), "Agent": fake.agent(),
        "McpServer": taskmill.McpServer.stdio("tool-server"),
    }
    checked, clashes = [], set()
    for name, cls in vars(_taskmill).items():
        if not isinstance(cls, type) or cls.__module__ != "_taskmill":
            continue
        for attr in vars(cls):
            if not attr.startswith("get_") or list(inspect.signature(
                    getattr(cls, attr)).parameters) != ["self"]:
                continue
            plain = attr[4:]
            if not isinstance(vars(cls).get(plain), property):
                clashes.add((name, plain))
                continue
            instance = samples[name]  # a class with accessors needs a sample here
            value, expected = getattr(instance, plain), getattr(instance, attr)()
            assert value == expected or shown(value) == shown(expected), (name, plain)
            checked.append(f"{name}.{plain}")
    assert clashes == BUILDERS
    assert {"Task.status", "Task.result", "Event.name", "Reply.author", "Mill.dir"} <= set(checked)
    assert task.result == {"name": "spider", "legs": 8}


def test_task_status_is_a_str_enum_equal_to_the_plain_strings():
    task = Task("x")
    assert task.status is TaskStatus.TODO and task.status == "todo" == task.get_status()
    assert [s.value for s in TaskStatus] == ["todo", "in_progress", "finished", "failed"]
    assert f"{task.status}" == "todo" and isinstance(task.status, str)


@pytest.mark.parametrize("output_type, expected", [
    (Animal, Animal(name="spider", legs=8)),
    (AnimalRecord, AnimalRecord(name="spider", legs=8)),
    (AnimalDict, {"name": "spider", "legs": 8}),
])
async def test_results_come_back_as_the_type_asked_for(fake, tmp_path, output_type, expected):
    mill, task_id = await finished_mill(fake, tmp_path, schema=output_type)
    assert await mill.finish_task(task_id, output_type=output_type) == expected
    assert await mill.finish_tasks(f"task.id = {task_id}", output_type=output_type) == [expected]
    assert taskmill.result(mill.get_task(task_id), output_type) == expected


class Plant(pydantic.BaseModel):
    name: str
    leaves: int


class Positive(pydantic.BaseModel):
    name: str
    legs: int

    @pydantic.field_validator("legs")
    @classmethod
    def few(cls, legs: int) -> int:
        if legs > 6:
            raise ValueError("too many legs")
        return legs


@pytest.mark.parametrize("output_type, why", [
    (Plant, "`leaves`"),          # the engine's check of the type's schema
    (Positive, "too many legs"),  # the type's own validation, after the schema
])
async def test_a_result_of_another_shape_raises_naming_the_task(fake, tmp_path, output_type, why):
    mill, task_id = await finished_mill(fake, tmp_path)
    with pytest.raises(SchemaError) as raised:
        await mill.finish_task(task_id, output_type=output_type)
    assert str(raised.value).startswith(
        f"The result of task {task_id} is not a {output_type.__qualname__}: ")
    assert why in str(raised.value)
    with pytest.raises(SchemaError, match=f"task {task_id}"):
        taskmill.result(mill.get_task(task_id), output_type)


def test_a_result_needs_a_finished_task_and_a_class():
    with pytest.raises(TaskError, match="has no result"):
        taskmill.result(Task("x"), Animal)
    with pytest.raises(TypeError, match="output_type must be a class"):
        Mill().finish_task("t-1", output_type=Schema({"type": "object"}))
