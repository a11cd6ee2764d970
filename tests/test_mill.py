"""The Mill's synchronous Python surface."""

import pytest

from taskmill import Event, Mill, Policy, Reply, Task


@pytest.fixture
def mill(tmp_path):
    m = Mill(str(tmp_path / "mill"))
    m.on_event(lambda mill, event: None)  # keep test output quiet
    return m


def test_tasks_round_trip_through_the_directory(tmp_path):
    d = str(tmp_path / "m")
    m = Mill(d)
    m.on_event(lambda mill, event: None)
    assert m.add_task("write docs") == "t-1"
    assert m.add_task(Task({"n": 2}, label="x")) == "t-2"
    assert m.get_task("t-1").get_task() == "write docs"
    assert m.get_task("t-404") is None
    assert m.get_dir() == d
    m.set_task_finished("t-1", {"ok": True})

    again = Mill(d)
    assert [t.get_id() for t in again.get_tasks()] == ["t-1", "t-2"]
    assert again.get_task("t-1").get_result() == {"ok": True}
    assert again.get_task("t-2").get_label() == "x"
    assert again.add_task("three") == "t-3"


def test_errors_surface_as_python_exceptions(mill, tmp_path):
    with pytest.raises(RuntimeError, match="^Task t-999 not found$"):
        mill.set_task_finished("t-999", 1)
    with pytest.raises(RuntimeError, match="^Task t-9 not found$"):
        mill.set_task_failed("t-9")
    with pytest.raises(ValueError):
        mill.add_task(object())
    with pytest.raises(TypeError):
        Mill(42)
    bad = tmp_path / "bad" / "tasks" / "t-1"
    bad.mkdir(parents=True)
    (bad / "task.json").write_text("{")
    with pytest.raises(RuntimeError, match="^task t-1 could not be read: "):
        Mill(str(tmp_path / "bad"))


def test_handlers_receive_a_mill_and_may_call_back(mill):
    seen = []

    def on_event(m, event):
        seen.append(event.get_name())
        if event.get_name() == "custom":
            m.add_task("follow-up")

    mill.on_event(on_event)
    out = mill.emit_event(Event("custom").task_id("t-404"))
    assert out.get_created_at() > 0
    assert seen == ["custom", "task_created"]
    assert [t.get_task() for t in mill.get_tasks()] == ["follow-up"]


def test_task_and_result_handlers(mill):
    tasks, results = [], []
    mill.on_task(lambda m, e, t: tasks.append((e.get_name(), t.get_status())))
    mill.on_result(lambda m, t, r: results.append((t.get_id(), r)))
    mill.add_task("a")
    mill.add_task("b")
    mill.set_task_finished("t-1", [1, 2])
    mill.set_task_failed("t-2")
    assert tasks == [("task_finished", "finished"), ("task_failed", "failed")]
    assert results == [("t-1", [1, 2])]


def test_a_failing_handler_is_printed_and_the_rest_go_on(mill, capsys):
    calls = []

    def broken(m, e):
        raise ValueError("handler broke")

    mill.on_event(broken)
    mill.on_event(lambda m, e: calls.append(e.get_name()))
    mill.add_task("x")
    assert calls == ["task_created"]
    assert "ValueError: handler broke" in capsys.readouterr().err


def test_edit_replies(mill):
    mill.add_task("a")
    mill.add_reply("t-1", "first").add_reply("t-1", "second")
    assert [r.get_content()[0].get_data()["text"] for r in mill.get_task("t-1").get_replies()] == ["first", "second"]
    mill.edit_replies("t-1", lambda replies: replies[:1])
    assert len(mill.get_task("t-1").get_replies()) == 1
    assert mill.edit_replies("t-1", lambda replies: None) is mill
    for bad in ["text", [1], Reply.user_text("x"), 5]:
        with pytest.raises(RuntimeError, match="a reply editor must return a list of Reply objects"):
            mill.edit_replies("t-1", lambda replies, bad=bad: bad)
    with pytest.raises(KeyError):
        mill.edit_replies("t-1", lambda replies: {}["missing"])
    assert len(mill.get_task("t-1").get_replies()) == 1
    mill.edit_replies("t-404", lambda replies: pytest.fail("editor called"))


def test_policy_defaults_and_clamping(mill):
    p = Policy()
    assert (p.max_schema_retries, p.max_request_retries, p.request_retry_delay, p.max_time) == (10, 10, 0.5, None)
    assert Policy(max_time=90).max_time == 90.0
    mill.set_policy(Policy(compaction_threshold=1.5, max_turns=3))
    assert mill.get_policy().compaction_threshold == 1.0
    assert mill.get_policy().max_turns == 3
    for bad in [-1.0, float("inf"), float("nan")]:
        with pytest.raises(ValueError):
            Policy(max_time=bad)
    with pytest.raises(TypeError):
        Policy(max_turns=-1)
    with pytest.raises(TypeError):
        Policy(max_turns="3")


def test_cancel_and_statistics(mill):
    mill.add_task("a")
    mill.cancel()
    assert mill.get_task("t-1").is_cancelled()
    assert not mill.get_task("t-1").is_pending()
    assert mill.get_input_tokens() == 0 and mill.get_duration() is None


def test_queries_with_mql_and_predicates(mill):
    mill.add_task(Task("a", label="docs"))
    mill.add_task(Task("b"))
    mill.add_task(Task("c", label="docs"))
    mill.set_task_finished("t-1", {"n": 1})
    mill.set_task_failed("t-2")
    assert [t.get_id() for t in mill.find_tasks("docs")] == ["t-1", "t-3"]
    assert [t.get_id() for t in mill.find_tasks(lambda t: t.get_task() == "b")] == ["t-2"]
    assert mill.find_tasks(lambda t: 1 / 0) == []
    assert mill.find_task("t-3").get_task() == "c"
    assert mill.find_task("task.label = nothing") is None
    assert mill.get_results() == [{"n": 1}]
    assert mill.find_results("task.status = failed") == []
    assert mill.find_result("docs") == {"n": 1}
    assert [e.get_task_id() for e in mill.find_events("event.name = task_failed")] == ["t-2"]
    assert mill.find_event(lambda e: e.get_name() == "task_finished").get_task_id() == "t-1"
    joined = mill.find_tasks("event.name = task_finished AND task.label = docs")
    assert [t.get_id() for t in joined] == ["t-1"]
    with pytest.raises(ValueError):
        mill.find_tasks("task.status = sleeping")


def test_cancel_tasks_applies_to_later_tasks(mill):
    mill.add_task(Task("x", label="x"))
    mill.cancel_tasks("x")
    mill.add_task(Task("y", label="x"))
    mill.add_task("z")
    assert [t.is_cancelled() for t in mill.get_tasks()] == [True, True, False]


def test_templates_render_mill_functions(mill):
    mill.add_task(Task("a", label="docs"))
    mill.set_templates({"greeting": "hello"}).set_template("k", "v")
    assert mill.get_finish_reason() is None


def test_durability_levels_are_checked(tmp_path):
    from taskmill import set_durability

    with pytest.raises(ValueError, match='durability must be "power_loss" or "process_crash", not "fast"'):
        set_durability("fast")
    set_durability("process_crash")
    try:
        m = Mill(str(tmp_path / "m"))
        m.on_event(lambda mill, event: None)
        m.add_task("kept")
        m.set_task_finished("t-1", 42)
    finally:
        set_durability("power_loss")
    assert Mill(str(tmp_path / "m")).get_task("t-1").get_result() == 42


@pytest.mark.parametrize(
    "damage, message",
    [
        ("missing", "task.json is missing; replies.jsonl, result.json remain"),
        ("directory", "task.json is a directory; replies.jsonl, result.json remain"),
        ("result only", "task.json is missing; result.json remains"),
        # What a crash during a task's first write leaves is no damage: nothing was acknowledged.
        ("temporary only", None),
        ("empty", None),
    ],
)
def test_a_damaged_task_folder_is_named_when_opening(tmp_path, capfd, damage, message):
    d = tmp_path / "m"
    with Mill(str(d)) as m:
        m.on_event(lambda mill, event: None)
        m.add_task("kept")
        m.add_task("damaged")
        m.add_reply("t-2", "hello")
        m.set_task_finished("t-2", {"n": 2})
    folder = d / "tasks" / "t-2"
    (folder / "task.json").unlink()
    if damage == "directory":
        (folder / "task.json").mkdir()
    elif damage == "result only":
        (folder / "replies.jsonl").unlink()
    elif damage in ("temporary only", "empty"):
        for f in folder.iterdir():
            f.unlink()
        if damage == "temporary only":
            (folder / ".task.json.tmp.1.0").write_text("{")  # pid 1 is alive: left alone
    capfd.readouterr()

    expected = [] if message is None else [{"folder": "tasks/t-2", "message": message}]
    opened = Mill(str(d))
    err = capfd.readouterr().err
    assert opened.get_damaged_tasks() == expected
    assert [t.get_id() for t in opened.get_tasks()] == ["t-1"]
    if message is None:
        assert "t-2" not in err
    else:
        assert f"! t-2  tasks/t-2: {message}; the task is left out\n" in err
        logged = opened.find_events("event.name = task_damaged")
        assert [(e.get_task_id(), e.get_data()) for e in logged] == [
            ("t-2", {"folder": "tasks/t-2", "message": f"{message}; the task is left out"})]
    assert opened.add_task("next") == "t-3"  # the damaged folder's number is never reused
    opened.close()
    with Mill.open_readonly(str(d)) as readonly:
        assert readonly.get_damaged_tasks() == expected


def test_a_reopen_reads_finished_conversations_when_asked(tmp_path):
    d = str(tmp_path / "m")
    with Mill(d) as mill:
        mill.add_task("a")
        mill.add_reply("t-1", "first").add_reply("t-1", "second")
        mill.set_task_finished("t-1", "done")
    with Mill(d) as mill:
        assert [r.author for r in mill.get_task("t-1").replies] == ["user", "user"]
        listed = mill.find_tasks("t-1", replies=False)
        assert listed[0].replies == [] and listed[0].result == "done"
        assert len(mill.find_tasks("t-1")[0].replies) == 2
        # Changing the conversation reads it in first: the editor sees all of it.
        seen = []
        mill.edit_replies("t-1", lambda replies: seen.append(len(replies)) or replies + replies[:1])
        mill.add_reply("t-1", "fourth")
        assert seen == [2]
    with Mill(d) as mill:
        texts = [r.content[0].data["text"] for r in mill.get_task("t-1").replies]
        assert texts == ["first", "second", "first", "fourth"]


def test_a_postgresql_url_opens_a_pool_not_a_directory(tmp_path, monkeypatch):
    from taskmill import IoError, UsageError

    monkeypatch.chdir(tmp_path)
    # Nothing listens on port 1: the error names the server, never the password.
    for url in ("postgresql://app:secret@127.0.0.1:1/agents?pool=review", "postgres://127.0.0.1:1/x"):
        for open_it in (Mill, Mill.open_readonly):
            with pytest.raises(IoError, match="could not connect to PostgreSQL at") as caught:
                open_it(url)
            assert "secret" not in str(caught.value) and "127.0.0.1:1" in str(caught.value)
    with pytest.raises(UsageError, match="lease_timeout applies to a postgresql:// pool only"):
        Mill(str(tmp_path / "d"), lease_timeout=5)
    assert list(tmp_path.iterdir()) == []
