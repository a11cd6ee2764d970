"""Copying a Mill between a directory and a PostgreSQL pool (`taskmill copy`, `copy_mill`),
against the server TASKMILL_TEST_POSTGRES names (`make test` starts a throwaway one; without
it these tests are skipped). Each test copies into pools of its own."""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import uuid
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit, urlunsplit

import pytest

from _taskmill import copy_mill
from taskmill import Agent, Anthropic, Mill, Task, UsageError
from taskmill.testing import FakeProvider
from tests.sample_run import sample_run  # noqa: F401  (fixture)
from tests.test_cli import taskmill


@pytest.fixture
def new_pool():
    """Makes URLs of new pools on the test server."""
    base = os.environ.get("TASKMILL_TEST_POSTGRES")
    if not base:
        pytest.skip("TASKMILL_TEST_POSTGRES is not set, so there is no PostgreSQL to test "
                    "against (`make test` starts one)")
    if not base.lower().startswith(("postgresql://", "postgres://")):
        pytest.skip("the copy takes a postgresql:// URL; TASKMILL_TEST_POSTGRES is another form")

    def make(tag: str = "copy") -> str:
        name = f"{tag}_{os.getpid()}_{uuid.uuid4().hex[:10]}"
        return f"{base}{'&' if '?' in base else '?'}pool={name}"

    return make


def with_password(url: str, password: str) -> str:
    """The URL with a password for its user (the test server lets its superuser in without
    one, so a made-up password is never checked)."""
    parts = urlsplit(url)
    if parts.password is not None or not parts.username:
        pytest.skip("the test server's URL names no user to give a password to")
    netloc = f"{parts.username}:{password}@{parts.netloc.split('@', 1)[1]}"
    return urlunsplit(parts._replace(netloc=netloc))


def read_jsonl(path: Path) -> list[Any]:
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def mill_contents(mill_dir: Path) -> dict[str, Any]:
    """What a copy must keep: every task's files, parsed, and the event log, parsed in order
    (tool outputs, caches and the lock are not part of it)."""
    tasks: dict[str, Any] = {}
    folders = (mill_dir / "tasks").iterdir() if (mill_dir / "tasks").exists() else []
    for folder in sorted(folders):
        files = {p.name for p in folder.iterdir()} - {"outputs"}
        tasks[folder.name] = {
            "files": files,
            "task": json.loads((folder / "task.json").read_text()),
            "replies": read_jsonl(folder / "replies.jsonl") if "replies.jsonl" in files else [],
            "result": (json.loads((folder / "result.json").read_text())
                       if "result.json" in files else None),
        }
    log = mill_dir / "events.jsonl"
    return {"tasks": tasks, "events": read_jsonl(log) if log.exists() else []}


def counts(summary: dict[str, Any]) -> dict[str, int]:
    return {k: summary[k] for k in ("tasks", "replies", "results", "events")}


def expected_counts(contents: dict[str, Any]) -> dict[str, int]:
    tasks = contents["tasks"].values()
    return {"tasks": len(tasks), "replies": sum(len(t["replies"]) for t in tasks),
            "results": sum(t["result"] is not None for t in tasks),
            "events": len(contents["events"])}


def set_record(mill_dir: Path, task_id: str, **fields: Any) -> None:
    path = mill_dir / "tasks" / task_id / "task.json"
    record = json.loads(path.read_text())
    record.update(fields)
    path.write_text(json.dumps(record, indent=2, ensure_ascii=False))


@pytest.fixture
def finished_run(sample_run, tmp_path) -> Path:  # noqa: F811
    """The sample run, plus a todo task, a task left in progress by a worker that stopped,
    and one whose text and conversation hold a NUL and characters beyond ASCII."""
    mill_dir = tmp_path / "run"
    shutil.copytree(sample_run, mill_dir)
    with Mill(str(mill_dir)) as mill:
        mill.add_task(Task("Later, perhaps.", label="later"))
        halfway = mill.add_task("Half done")
        mill.add_reply(halfway, "Half done")
        odd = mill.add_task({"text": "nul \x00 here, ünïcödé ✓ 🎉"})
        mill.add_reply(odd, "a \x00 in a reply")
    set_record(mill_dir, halfway, status="in_progress", assignee="agent-gone",
               started_at=1_700_000_000_000)
    return mill_dir


@pytest.fixture
def generated_mill(tmp_path) -> Path:
    """More tasks and events than one batch of the copy holds, numbered with gaps, written
    as a Mill writes them."""
    mill_dir = tmp_path / "generated"
    numbers = [n for n in range(1, 500) if n % 10]
    for n in numbers:
        folder = mill_dir / "tasks" / f"t-{n}"
        folder.mkdir(parents=True)
        record = {"task": f"task {n}", "id": f"t-{n}", "status": "finished", "reporter": "user",
                  "assignee": "agent-1", "created_at": n, "started_at": n + 1,
                  "finished_at": n + 2, "failed_at": None}
        if n % 3 == 0:
            record = {"task": {"n": n}, "label": "odd", **record}
        (folder / "task.json").write_text(json.dumps(record, indent=2))
        replies = [{"author": "user", "content": [{"type": "text", "text": f"reply {n}.{i}"}],
                    "created_at": n * 10 + i} for i in range(n % 4)]
        if replies:
            (folder / "replies.jsonl").write_text(
                "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in replies))
        if n % 2 == 0:
            (folder / "result.json").write_text(json.dumps({"n": n}))
    with open(mill_dir / "events.jsonl", "w") as log:
        for i in range(2500):
            event = {"agent_id": "agent-1", "created_at": 1000 + i, "data": {"i": i},
                     "name": "task_started", "task_id": f"t-{numbers[i % len(numbers)]}"}
            log.write(json.dumps(event, separators=(",", ":")) + "\n")
    return mill_dir


def task_rows(mill_dir: Path) -> list[dict[str, Any]]:
    rows = [json.loads(line) for line in taskmill("tasks", str(mill_dir), "--json")
            .stdout.splitlines()]
    for row in rows:
        if row["status"] == "in_progress":
            del row["duration_ms"]  # measured up to the moment of reading
    return rows


@pytest.mark.parametrize("source", ["finished_run", "generated_mill"])
def test_a_round_trip_through_a_pool_keeps_tasks_and_the_log(source, request, new_pool, tmp_path):
    original: Path = request.getfixturevalue(source)
    url = new_pool()
    before = mill_contents(original)

    there = copy_mill(str(original), url)
    assert counts(there) == expected_counts(before)
    assert there["left_out"] == [] and there["outputs_not_copied"] == 0
    back = copy_mill(url, str(tmp_path / "back"))
    assert counts(back) == counts(there)

    assert mill_contents(tmp_path / "back") == before
    # The log comes back line for line as the Mill wrote it.
    assert (tmp_path / "back" / "events.jsonl").read_bytes() == \
        (original / "events.jsonl").read_bytes()
    # The command reads the copy as it reads the original.
    assert task_rows(tmp_path / "back") == task_rows(original)
    for args in (["events", "--json"], ["show", "t-1"]):
        assert taskmill(args[0], str(tmp_path / "back"), *args[1:]).stdout == \
            taskmill(args[0], str(original), *args[1:]).stdout
    stats = [json.loads(taskmill("stats", str(d), "--json").stdout)
             for d in (tmp_path / "back", original)]
    for figures in stats:
        del figures["dir"]
    assert stats[0] == stats[1]


def test_a_target_that_is_not_empty_is_refused_with_nothing_written(finished_run, new_pool,
                                                                    tmp_path):
    url = new_pool()
    copy_mill(str(finished_run), url)
    log_only = tmp_path / "log-only"
    log_only.mkdir()
    shutil.copy(finished_run / "events.jsonl", log_only / "events.jsonl")
    events_url = new_pool()
    assert counts(copy_mill(str(log_only), events_url))["tasks"] == 0

    for target, holds in ((url, "tasks and events"), (events_url, "events")):
        with pytest.raises(UsageError, match=f"already holds {holds}; a Mill is copied into an "
                                             "empty pool") as refused:
            copy_mill(str(finished_run), target)
        assert refused.value.code == "already_exists"
    # The pools hold what they held.
    copy_mill(url, str(tmp_path / "after"))
    assert mill_contents(tmp_path / "after") == mill_contents(finished_run)
    copy_mill(events_url, str(tmp_path / "events-after"))
    assert mill_contents(tmp_path / "events-after") == mill_contents(log_only)

    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "notes.txt").write_text("mine")
    a_file = tmp_path / "a-file"
    a_file.write_text("mine")
    for target, why in ((busy, "is not empty"), (a_file, "exists and is not a directory")):
        with pytest.raises(UsageError, match=why):
            copy_mill(url, str(target))
    assert [p.name for p in busy.iterdir()] == ["notes.txt"] and a_file.read_text() == "mine"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["after", "events-after", "log-only", "busy", "a-file", "run"])

    # An empty directory is filled in place (it may be someone's working directory).
    empty = tmp_path / "empty"
    empty.mkdir()
    inode = empty.stat().st_ino
    copy_mill(url, str(empty))
    assert empty.stat().st_ino == inode
    assert mill_contents(empty) == mill_contents(finished_run)


def test_missing_sources_are_named(new_pool, tmp_path):
    url = new_pool()
    (tmp_path / "plain").mkdir()
    cases = [
        (str(tmp_path / "nowhere"), url, "nowhere: no such directory"),
        (str(tmp_path / "plain"), url, r"plain: not a Mill directory \(it has no tasks/ or "
                                       r"events.jsonl\)"),
        (url, str(tmp_path / "out"), 'no pool named "copy_'),
    ]
    for source, target, message in cases:
        with pytest.raises(RuntimeError, match=message) as failed:
            copy_mill(source, target)
        assert failed.value.code == "not_found"
    # Nothing was made on either side: the pool named as a source does not exist still.
    assert not (tmp_path / "out").exists()
    with pytest.raises(RuntimeError, match="no pool named"):
        copy_mill(url, str(tmp_path / "out"))


def test_damaged_folders_are_left_out_and_named(finished_run, new_pool, tmp_path):
    before = mill_contents(finished_run)
    tasks = finished_run / "tasks"
    (tasks / "t-40").mkdir()
    (tasks / "t-40" / "replies.jsonl").write_text("")
    (tasks / "draft").mkdir()
    shutil.copy(tasks / "t-2" / "task.json", tasks / "draft" / "task.json")
    set_record(finished_run, "draft", id="draft")
    # A finished task's conversation that no longer reads: the Mill opens without it, and so
    # the task is copied without it.
    with open(tasks / "t-2" / "replies.jsonl", "a") as f:
        f.write("{not json\n")
    url = new_pool()

    proc = taskmill("copy", str(finished_run), url)
    left = sorted(line for line in proc.stderr.splitlines() if line.startswith("left out"))
    assert left[0] == "left out tasks/draft: its id is not of the form t-N, which a pool needs; " \
                      "the task was not copied"
    bad_line = len(before["tasks"]["t-2"]["replies"]) + 1
    assert left[1].startswith(f"left out tasks/t-2: tasks/t-2/replies.jsonl line {bad_line}: "
                              "parse error at column 3")
    assert left[1].endswith("; the task was copied without its replies")
    assert left[2] == "left out tasks/t-40: task.json is missing; replies.jsonl remains"

    copy_mill(url, str(tmp_path / "back"))
    after = mill_contents(tmp_path / "back")
    expected = before["tasks"]
    expected["t-2"] = {**expected["t-2"], "replies": [],
                       "files": expected["t-2"]["files"] - {"replies.jsonl"}}
    assert after == {"tasks": expected, "events": before["events"]}


def test_the_command_copies_both_ways_without_showing_a_password(finished_run, new_pool,
                                                                 tmp_path):
    url = with_password(new_pool(), "hunter2")
    shown = url.replace(":hunter2@", ":***@")
    proc = taskmill("copy", str(finished_run), url)
    c = expected_counts(mill_contents(finished_run))
    assert proc.stdout == (f"copied {finished_run} to {shown}: {c['tasks']} tasks, "
                           f"{c['replies']} replies, {c['results']} results, {c['events']} "
                           "events\n")
    proc = taskmill("copy", url, str(tmp_path / "back"))
    assert proc.stdout.startswith(f"copied {shown} to {tmp_path / 'back'}: {c['tasks']} tasks")
    assert mill_contents(tmp_path / "back") == mill_contents(finished_run)

    cases = [
        ((str(finished_run), str(tmp_path / "x")), 2, "both are directories"),
        ((url, url), 2, "both are pool URLs"),
        ((url, str(tmp_path / "back")), 1, "is not empty"),
        ((str(finished_run), url), 1, "already holds tasks and events"),
        ((url.replace("pool=", "pool=missing_"), str(tmp_path / "y")), 1, "no pool named"),
    ]
    for args, code, message in cases:
        proc = taskmill("copy", *args, check=False)
        assert (proc.returncode, proc.stdout) == (code, ""), args
        assert message in proc.stderr and "hunter2" not in proc.stderr, args
    assert not (tmp_path / "x").exists() and not (tmp_path / "y").exists()

    help_text = taskmill("copy", "--help").stdout
    assert "Usage: taskmill copy [OPTIONS] SOURCE TARGET" in help_text
    assert "postgresql://" in help_text


def test_a_directory_a_run_holds_is_not_copied(finished_run, new_pool):
    url = new_pool()
    with Mill(str(finished_run)) as holder:
        holder.on_event(lambda m, e: None)
        proc = taskmill("copy", str(finished_run), url, check=False)
        assert proc.returncode == 1
        assert (f"is in use by another process (pid {os.getpid()}); copy it once its run has "
                "ended") in proc.stderr
    # Nothing reached the pool: the same copy goes through once the run has let go.
    assert copy_mill(str(finished_run), url)["tasks"] == len(mill_contents(finished_run)["tasks"])


def task_view(mill: Mill) -> list[tuple[Any, ...]]:
    return [(t.get_id(), t.get_task(), t.get_label(), t.get_status(), t.get_reporter(),
             t.get_assignee(), t.get_created_at(), t.get_started_at(), t.get_finished_at(),
             t.get_failed_at(), t.get_result(),
             [(r.get_author(), r.get_created_at(), [(c.get_kind(), c.get_data())
                                                    for c in r.get_content()])
              for r in t.get_replies()])
            for t in sorted(mill.get_tasks(), key=lambda t: int(t.get_id()[2:]))]


def test_a_mill_copied_into_a_pool_works_on_there(finished_run, new_pool, tmp_path):
    url = new_pool()
    copy_mill(str(finished_run), url)
    original = Mill.open_readonly(str(finished_run))
    pooled = Mill(url)
    try:
        assert task_view(pooled) == task_view(original)
        pending = [t.get_id() for t in original.get_tasks() if t.get_status() in
                   ("todo", "in_progress")]
        assert len(pending) == 3
        # The task a stopped worker left in progress is taken up with the todo ones.
        with FakeProvider(default="Done.") as fake:
            for label in (None, "later"):
                agent = Agent().provider(Anthropic("k", base_url=fake.url)).model("m")
                pooled.add_agent(agent.label(label) if label else agent)

            async def finish() -> None:
                await pooled.finish()

            asyncio.run(finish())
        assert {pooled.get_task(id).get_status() for id in pending} == {"finished"}
        # New tasks are numbered after the ones copied in.
        assert pooled.add_task("one more") == f"t-{len(original.get_tasks()) + 1}"
        # What the pool's run did comes back into a directory the command reads.
        copy_mill(url, str(tmp_path / "back"))
        rows = {row["id"]: row for row in task_rows(tmp_path / "back")}
        assert {rows[id]["status"] for id in pending} == {"finished"}
        assert rows[f"t-{len(original.get_tasks()) + 1}"]["status"] == "todo"
        events = taskmill("events", str(tmp_path / "back"), "event.name = task_finished",
                          "--json").stdout
        assert {json.loads(line)["task_id"] for line in events.splitlines()} >= set(pending)
    finally:
        pooled.close()
        original.close()
