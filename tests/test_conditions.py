"""The Condition class, Mill.add_condition, and conditions releasing work into a live run."""

import pytest

from taskmill import Agent, Anthropic, Condition, Event, Mill, Query, Task
from tests.fakes.provider_server import Reply


def quiet(mill):
    mill.on_event(lambda m, e: None)
    return mill


def ready_agent(url="http://127.0.0.1:9", label=None):
    agent = Agent().provider(Anthropic("test-key", base_url=url)).model("claude-test")
    return agent.label(label) if label else agent


def contents(mill):
    return [t.get_task() for t in mill.get_tasks()]


def test_documentation_and_signature():
    assert Condition.__text_signature__ == "(query)"
    assert Condition.__doc__ == "Release agents and tasks when an MQL query matches."
    assert "`None` or zero allows every matching event." in Condition.times.__doc__
    assert "Add a runtime MQL condition and return its assigned ID." in Mill.add_condition.__doc__


@pytest.mark.parametrize(
    "arg, error, message",
    [
        (42, TypeError, "expected a Query or MQL string"),
        (None, TypeError, "expected a Query or MQL string"),
        ("nonsense here", ValueError, "Unexpected `here` in the query."),
        ("task.status = done", ValueError,
         "No status named `done`. Use one of todo, in_progress, finished, failed."),
    ],
)
def test_construction_errors(arg, error, message):
    with pytest.raises(error) as raised:
        Condition(arg)
    assert str(raised.value) == message


def test_builders_return_the_same_object():
    c = Condition(Query("event.name = task_failed"))
    assert c.times(None) is c
    assert c.times(3).task("triage") is c
    assert c.tasks(["a", Task("b", label="x")]) is c
    assert c.agent(ready_agent()) is c
    assert c.agents([ready_agent()]) is c
    with pytest.raises(TypeError):
        c.times(-1)


@pytest.mark.parametrize(
    "agent, message",
    [
        (Agent().model("m"), "provider not set: use Agent.from_env(), or provider(Provider.from_env())"),
        (Agent().provider(Anthropic("k")),
         "model not set: use Agent.from_env(), model(name), or model(Model.from_env())"),
    ],
)
def test_agents_need_a_provider_and_a_model(agent, message):
    with pytest.raises(RuntimeError) as raised:
        Condition("event.name = x").agent(agent)
    assert str(raised.value) == message
    with pytest.raises(RuntimeError) as raised:
        Condition("event.name = x").agents([ready_agent(), agent])
    assert str(raised.value) == message


def test_failed_bulk_additions_add_nothing_and_registration_copies(tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    c = Condition("event.name = ping").times(None).task("kept")
    with pytest.raises(TypeError):
        c.agents([ready_agent(), "not an agent"])
    with pytest.raises(TypeError):
        c.agents(5)
    with pytest.raises(ValueError):
        c.tasks(["lost", object()])
    assert mill.add_condition(c) == "condition-1"
    c.task("added after registering")
    assert mill.add_condition(Condition("event.name = other")) == "condition-2"

    mill.emit_event(Event("ping"))
    mill.emit_event(Event("ping"))
    assert contents(mill) == ["kept", "kept"]
    assert [t.get_reporter() for t in mill.get_tasks()] == ["user", "user"]


def test_a_task_query_ignores_events_without_a_task(tmp_path):
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_condition(Condition("task.label = urgent").task(Task("escalate", label="ops")))
    mill.emit_event(Event("custom"))
    assert contents(mill) == []
    mill.add_task(Task("fix it", label="urgent"))
    assert contents(mill) == ["fix it", "escalate"]
    assert mill.get_task("t-2").get_label() == "ops"


async def test_a_finished_task_brings_in_a_reviewer_and_the_run_drains(fake_provider, tmp_path):
    fake_provider.script(
        Reply.anthropic(text="A poem.", stop_reason="end_turn"),
        Reply.anthropic(text="Looks good.", stop_reason="end_turn"),
    )
    mill = Mill(str(tmp_path / "m"))
    names = []
    mill.on_event(lambda m, e: names.append((e.get_name(), e.get_task_id())))
    reviewer = ready_agent(fake_provider.url, label="review").role("You review poems.")
    condition = (
        Condition("event.name = task_finished")
        .agent(reviewer)
        .task(Task("Review the poem.", label="review"))
    )
    assert mill.add_condition(condition) == "condition-1"
    mill.add_agent(ready_agent(fake_provider.url))
    mill.add_task("Write a poem.")

    assert await mill.finish() == ["A poem.", "Looks good."]
    assert mill.get_finish_reason() == "drained"
    writer_task, review_task = mill.get_tasks()
    assert review_task.get_label() == "review" and review_task.is_finished()
    assert review_task.get_assignee().startswith("review-")
    assert writer_task.get_assignee() != review_task.get_assignee()
    # The condition acted once: the reviewer's own finish released nothing more.
    assert len(mill.get_tasks()) == 2
    assert names.index(("task_finished", "t-1")) < names.index(("task_created", "t-2"))
    second = fake_provider.requests[1].json()
    assert second["messages"][0]["content"][0]["text"] == "Review the poem."
    assert "You review poems." in str(second["system"])


def run_with_deadline(call, seconds=60):
    """The call's result; fails the test instead of hanging when it does not return."""
    import threading

    out = []
    worker = threading.Thread(target=lambda: out.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "the call did not return"
    return out[0]


@pytest.mark.parametrize(
    "conditions",
    [
        # A condition whose task matches it again.
        [("task.label = loop", ["loop"])],
        # Two conditions that fire each other.
        [("task.label = ping", ["pong"]), ("task.label = pong", ["ping"])],
        # Each task releases two more.
        [("task.label = fork", ["fork", "fork"])],
    ],
    ids=["itself", "each other", "fan-out"],
)
def test_a_condition_chain_is_bounded_and_the_call_returns(tmp_path, conditions):
    mill = Mill(str(tmp_path / "m"))
    seen = []
    mill.on_event(lambda m, e: seen.append((e.get_name(), e.get_data())))
    for query, labels in conditions:
        mill.add_condition(Condition(query).times(None).tasks([Task("again", label=l) for l in labels]))

    start = conditions[0][0].split(" = ")[1]  # matches the first condition
    first = run_with_deadline(lambda: mill.add_task(Task("start", label=start)))
    assert first == "t-1"
    assert len(mill.get_tasks()) == 1 + 1000
    stops = [data for name, data in seen if name == "conditions_stopped"]
    assert len(stops) == 1
    assert stops[0]["event"] == "task_created" and stops[0]["applied"] == 1000
    assert stops[0]["dropped"] >= 1 and 1 <= stops[0]["depth"] <= 1000
    # The chain is over: the next call adds its task and starts a chain of its own.
    run_with_deadline(lambda: mill.add_task("unrelated"))
    assert mill.get_tasks()[1001].get_task() == "unrelated"
    assert len(mill.find_events("event.name = conditions_stopped")) == 1


def test_a_bounded_chain_is_said_on_the_default_log(tmp_path, capfd):
    mill = Mill(str(tmp_path / "m"))
    mill.add_condition(Condition("task.label = loop").times(None).task(Task("again", label="loop")))
    run_with_deadline(lambda: mill.add_task(Task("start", label="loop")))
    err = capfd.readouterr().err
    assert "! run conditions stopped after 1000 actions started by task_created (1 not taken)\n" in err
