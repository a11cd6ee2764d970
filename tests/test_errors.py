"""Core failures reach Python as typed exceptions under `taskmill.Error`.

Each keeps the built-in base callers already catch (and its text), and adds the data a
caller would otherwise parse out of the message.
"""

import errno

import pytest

import taskmill
from taskmill import Agent, Anthropic, Knowledge, Mill, Query, Schema
from tests.fakes.provider_server import Reply


@pytest.fixture
def mill(tmp_path):
    m = Mill(str(tmp_path / "mill"))
    m.on_event(lambda mill, event: None)
    return m


def _blocked_dir(tmp_path):
    (tmp_path / "blocker").write_text("a file")
    return str(tmp_path / "blocker" / "k")


def _torn_mill(tmp_path):
    task = tmp_path / "torn" / "tasks" / "t-1"
    task.mkdir(parents=True)
    (task / "task.json").write_text("{")
    return Mill(str(tmp_path / "torn"))


# (what fails, class, built-in bases it must keep, code, extra attributes)
CASES = [
    ("unknown task", lambda mill, tmp: mill.set_task_failed("t-9"),
     taskmill.TaskNotFoundError, (RuntimeError,), "not_found", {}),
    ("value against its schema",
     lambda mill, tmp: Schema({"type": "object", "properties": {"n": {"type": "integer"}},
                               "required": ["n", "m"]}).validate({"n": "x"}),
     taskmill.SchemaError, (RuntimeError, ValueError), "invalid_argument",
     {"violation_paths": ["", "/n"]}),
    ("schema that does not compile", lambda mill, tmp: Schema("not an object"),
     taskmill.SchemaError, (RuntimeError, ValueError), "invalid_argument", {"violation_paths": []}),
    ("MQL that does not parse", lambda mill, tmp: Query("nonsense here"),
     taskmill.QueryError, (ValueError,), "invalid_argument", {}),
    ("MQL given as text to a Mill method", lambda mill, tmp: mill.find_tasks("task.bogus = 1"),
     taskmill.QueryError, (ValueError,), "invalid_argument", {}),
    ("missing knowledge page", lambda mill, tmp: Knowledge(str(tmp)).get_pages().get_page("nope"),
     taskmill.KnowledgeError, (RuntimeError,), "not_found", {"kind": "page_not_found"}),
    ("knowledge directory under a file", lambda mill, tmp: Knowledge(_blocked_dir(tmp)),
     taskmill.KnowledgeError, (RuntimeError,), "failed_precondition",
     {"kind": "io", "errno": errno.ENOTDIR}),
    ("task file that does not parse", lambda mill, tmp: _torn_mill(tmp),
     taskmill.IoError, (RuntimeError,), "data_loss", {}),
    ("Mill directory under a file", lambda mill, tmp: Mill(_blocked_dir(tmp)),
     taskmill.IoError, (RuntimeError,), "failed_precondition",
     {"errno": errno.ENOTDIR, "filename": "BLOCKED"}),
    ("JSON text that does not parse", lambda mill, tmp: taskmill._taskmill._json_to_value("[1, x]"),
     taskmill.JsonError, (RuntimeError,), "invalid_argument", {}),
    ("value with no JSON form", lambda mill, tmp: mill.add_task(b"bytes"),
     taskmill.ConversionError, (ValueError,), "invalid_argument", {}),
    ("agent without a provider", lambda mill, tmp: mill.add_agent(Agent()),
     taskmill.UsageError, (RuntimeError,), "failed_precondition", {}),
]


@pytest.mark.parametrize("what,call,cls,builtins,code,attrs", CASES, ids=[c[0] for c in CASES])
def test_core_failures_raise_typed_exceptions(mill, tmp_path, what, call, cls, builtins, code,
                                              attrs):
    with pytest.raises(cls) as info:
        call(mill, tmp_path)
    exc = info.value
    assert isinstance(exc, taskmill.Error)
    for base in builtins:
        assert isinstance(exc, base)
    assert exc.code == code
    assert exc.errno == attrs.get("errno")
    for name, value in attrs.items():
        if name == "violation_paths":
            # Each violation as data, and the same violations in the text, line by line.
            assert [v["path"] for v in exc.violations] == value
            for v in exc.violations:
                assert v["message"] and v["message"] in str(exc)
        elif value == "BLOCKED":
            assert getattr(exc, name) == _blocked_dir(tmp_path)
        else:
            assert getattr(exc, name) == value
    # The text is the one the message-matching callers already rely on.
    assert str(exc) and str(exc) == exc.args[0]


def test_the_classes_form_one_hierarchy():
    for name in ["TaskError", "TaskNotFoundError", "SchemaError", "QueryError", "JsonError",
                 "KnowledgeError", "ProviderError", "IoError", "UsageError", "ConversionError"]:
        cls = getattr(taskmill, name)
        assert issubclass(cls, taskmill.Error) and cls.__doc__, name
        assert name in taskmill.__all__
    assert issubclass(taskmill.TaskNotFoundError, taskmill.TaskError)
    assert not issubclass(taskmill.InternalFailure, taskmill.Error)


async def test_provider_failures_carry_their_kind_and_status(fake_provider):
    provider = Anthropic("k", base_url=fake_provider.url)
    fake_provider.script(Reply.error(404, "no such model"), Reply.error(418, "teapot"))
    with pytest.raises(taskmill.ProviderError) as info:
        await provider.verify("claude-missing")
    assert isinstance(info.value, RuntimeError)
    assert (info.value.kind, info.value.status, info.value.code) == ("model_not_found", None,
                                                                       "not_found")
    with pytest.raises(taskmill.ProviderError) as info:
        await provider.verify("claude-test")
    assert (info.value.kind, info.value.status) == ("status_unclassified", 418)


def test_unrecognized_provider_from_the_environment(monkeypatch):
    for name in ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "MISTRAL_API_KEY", "LITELLM_API_KEY",
                 "LITELLM_BASE_URL", "LITELLM_PROVIDER", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",
                 "MISTRAL_BASE_URL"]:
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(taskmill.ProviderError) as info:
        taskmill.Provider.from_env()
    assert info.value.kind == "provider_unrecognized"


def _agent_of(mill):
    agent = Agent().provider(Anthropic("k")).model("m")
    mill.add_agent(agent)
    return agent


@pytest.mark.parametrize(
    "call, shown",
    [
        (lambda mill: mill.finish(), "mill.finish()"),
        (lambda mill: mill.finish_task("t-1"), "mill.finish_task(...)"),
        (lambda mill: mill.finish_tasks("task.status = todo"), "mill.finish_tasks(...)"),
        (lambda mill: _agent_of(mill).finish(), "agent.finish()"),
        (lambda mill: Anthropic("k").verify("m"), "provider.verify(model)"),
    ],
)
def test_a_wait_called_outside_a_coroutine_says_how_to_await_it(mill, call, shown):
    # `asyncio.run(mill.finish())` evaluates the call before any loop runs: the loop lookup's
    # error stays, with a note showing the form that works.
    import asyncio

    with pytest.raises(RuntimeError) as raised:
        asyncio.run(call(mill))
    assert str(raised.value) == "no running event loop"
    [note] = raised.value.__notes__
    assert note.startswith(f"{shown} starts waiting when it is called")
    assert f"await {shown}" in note and "asyncio.run(main())" in note
