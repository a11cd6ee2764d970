"""Task, Reply, ReplyContent and Event as Python objects."""

import pytest

from taskmill import Event, Reply, ReplyContent, Task


def test_task_built_here():
    t = Task("x")
    assert t.get_id() == ""
    assert repr(t) == 'Task(id="", status="todo")'
    assert t.get_status() == "todo" and t.is_todo() and t.is_pending()
    assert t.get_label() is None and t.get_schema() is None
    assert t.get_created_at() == 0 and t.get_started_at() is None
    assert t.get_replies() == [] and t.get_errors() == []
    assert Task({"a": 1}).get_task() == {"a": 1}
    assert Task(None, label="docs").get_label() == "docs"
    with pytest.raises(TypeError):
        Task("x", label=3)
    with pytest.raises(TypeError):
        Task("x", "positional-label")
    with pytest.raises(ValueError):
        Task(b"bytes")


def test_reply_and_blocks():
    r = Reply.user_text("hi")
    assert (r.get_author(), r.get_created_at(), repr(r)) == ("user", 0, 'Reply(author="user", content=1)')
    [block] = r.get_content()
    assert block.get_kind() == "text" and block.get_data() == {"text": "hi"}
    with pytest.raises(TypeError):
        Reply()

    cases = [
        (ReplyContent.text("t"), "text", {"text": "t"}),
        (ReplyContent.tool_use("c1", "grep", {"b": 1, "a": 2}), "tool_use",
         {"id": "c1", "name": "grep", "input": {"a": 2, "b": 1}}),
        (ReplyContent.tool_result("c1", "ok"), "tool_result",
         {"tool_use_id": "c1", "content": "ok", "succeeded": True}),
        (ReplyContent.tool_result("c1", "no", False, "tasks/t-1/outputs/c1.txt"), "tool_result",
         {"tool_use_id": "c1", "content": "no", "succeeded": False, "path": "tasks/t-1/outputs/c1.txt"}),
        (ReplyContent.thinking("hmm", "sig"), "thinking", {"thinking": "hmm", "signature": "sig"}),
        (ReplyContent.redacted_thinking("x"), "redacted_thinking", {"data": "x"}),
    ]
    for block, kind, data in cases:
        assert block.get_kind() == kind
        assert block.get_data() == data
        assert repr(block) == f'ReplyContent(kind="{kind}")'


def test_event_builders_chain_on_the_same_object():
    e = Event("custom")
    assert e.get_data() == {} and e.get_created_at() == 0 and e.get_label() is None
    same = e.data({"n": 1}).task_id("t-1").agent_id("a-1")
    assert same is e
    assert (e.get_task_id(), e.get_agent_id(), e.get_data()) == ("t-1", "a-1", {"n": 1})
    assert repr(e) == 'Event(name="custom", task_id="t-1")'
    assert repr(Event('q"uote\n')) == 'Event(name="q\\"uote\\n", task_id="")'
    # A failure's kind and message show where the data carries them as text.
    failed = Event("request_failed").task_id("t-2").data(
        {"model": "m", "kind": "authentication_failed", "message": 'bad "key"'})
    assert repr(failed) == ('Event(name="request_failed", task_id="t-2", '
                            'kind="authentication_failed", message="bad \\"key\\"")')
    assert repr(Event("x").data({"message": 3})) == 'Event(name="x", task_id="")'


def test_event_constants_and_constructors():
    assert Event.RUN_STARTED == "run_started"
    assert Event.run_started().get_name() == Event.RUN_STARTED
    assert Event.tool_call_failed("boom").get_data() == {"kind": "execution_failed", "message": "boom"}
    assert Event.request_retried("m", 1, 5, "rate_limited", "slow").get_data() == {
        "attempt": 1, "kind": "rate_limited", "max_attempts": 5, "message": "slow", "model": "m"}
    assert Event.policy_violated(policy="time", limit=2**64 - 1).get_data()["limit"] == 2**64 - 1
    assert Event.compaction_progress("reactive", 1, 3).get_data() == {
        "completed": 1, "total": 3, "trigger": "reactive"}
    assert Event.run_finished({"policy_violated": "turns"}).get_data() == {"outcome": {"policy_violated": "turns"}}
    with pytest.raises(OverflowError):
        Event.schema_retried(2**32, 1, "k", "m")
    with pytest.raises(OverflowError):
        Event.schema_retried(-1, 1, "k", "m")
    with pytest.raises(TypeError):
        Event.request_started(5)
    constants = [name for name in vars(Event) if name.isupper()]
    assert len(constants) == 43 and {"TASKS_UNCLAIMABLE", "REQUEST_FELL_BACK", "LEASE_LOST",
                                     "APPROVAL_REQUESTED", "APPROVAL_GRANTED",
                                     "APPROVAL_DENIED"} <= set(constants)
    assert {"WRITE_FAILED", "TASK_DAMAGED", "CONDITIONS_STOPPED", "TOOL_THREADS_EXHAUSTED", "MCP_SERVER_STARTED",
            "MCP_SERVER_RESTARTED", "MCP_SERVER_FAILED", "MCP_TOOL_SKIPPED"} <= set(constants)
