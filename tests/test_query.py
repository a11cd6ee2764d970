"""The Query class: construction, repr and the exceptions it raises."""

import pytest

import taskmill
from taskmill import Query


def test_query_is_exported_with_its_documentation():
    assert "Query" in taskmill.__all__
    assert Query.__doc__ == (
        "Selects tasks, events, or joined task-event rows by qualified field values."
    )
    assert Query.__text_signature__ == "(query)"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("task.status = todo", 'Query("task.status = todo")'),
        ("t-3", 'Query("t-3")'),
        ('"needs review"', 'Query("\\"needs review\\"")'),
        ("review\n\tOR docs", 'Query("review\\n\\tOR docs")'),
        ('task.label = "a\\b"', 'Query("task.label = \\"a\\\\b\\"")'),
        ("task.content ~ été\u00a0", 'Query("task.content ~ été\\u{a0}")'),
    ],
)
def test_repr_shows_the_source_text_in_debug_quotes(text, expected):
    assert repr(Query(text)) == expected
    assert repr(Query(query=text)) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("nonsense here", "Unexpected `here` in the query."),
        ("   ", "A query cannot be blank. Name an origin-qualified field or a task ID."),
        ("task.status = done",
         "No status named `done`. Use one of todo, in_progress, finished, failed."),
        ("task.label ~ x",
         "`task.label` takes =, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY."),
        ("review AND urgent",
         "`task.label` holds one value per record; use `task.label IN (a, b)` to match either."),
        ("(" * 100_000, "The query ends in the middle of a term."),
    ],
)
def test_invalid_mql_raises_value_error_with_the_parser_message(text, message):
    with pytest.raises(ValueError) as info:
        Query(text)
    assert str(info.value) == message


@pytest.mark.parametrize("arg", [None, 3, b"t-1", ["t-1"]])
def test_a_non_str_argument_is_a_type_error_naming_the_parameter(arg):
    with pytest.raises(TypeError, match="query"):
        Query(arg)


def test_query_has_no_methods_of_its_own():
    own = {name for name in vars(Query) if not name.startswith("__")}
    assert own == set()


def test_visit_events_gives_what_find_events_lists(tmp_path):
    mill = taskmill.Mill(str(tmp_path / "m"))
    for i in range(6):
        mill.add_task(taskmill.Task(f"task {i}", label="docs" if i % 2 else None))
    mill.set_task_finished("t-2", "ok")
    mill.set_task_failed("t-3")
    for q in ("event.name = task_created", "t-2", "event.label = docs",
              "event.name = task_created ORDER BY event.created DESC",
              "task.status = failed AND event.name != x", "event.data ~ ok",
              lambda e: e.get_task_id() == "t-4"):
        seen: list[taskmill.Event] = []
        mill.visit_events(q, seen.append)
        listed = mill.find_events(q)
        assert [(e.name, e.get_task_id(), e.created_at) for e in seen] == \
            [(e.name, e.get_task_id(), e.created_at) for e in listed], q
    # False stops the reading; an exception ends it and reaches the caller.
    seen = []
    mill.visit_events("event.name = task_created", lambda e: seen.append(e) or len(seen) < 2)
    assert len(seen) == 2
    with pytest.raises(ZeroDivisionError):
        mill.visit_events("event.name = task_created", lambda e: 1 / 0)
