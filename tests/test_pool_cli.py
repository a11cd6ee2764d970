"""The `taskmill` command, outcomes and trace replay on a PostgreSQL pool.

The sample run (tests/sample_run.py) is run twice in this process, once in a directory and
once on a pool, and the command's output on the pool is compared with its output on the
directory: they differ only in times, durations and the agents' ids. The server is the one
TASKMILL_TEST_POSTGRES names; without it these tests are skipped.
"""

from __future__ import annotations

import json
import os
import queue
import re
import subprocess
import sys
import threading
import uuid
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlsplit

import pytest

import taskmill
from _taskmill import redact_url
from taskmill import Mill
from tests.fakes.provider_server import FakeProvider
from tests.sample_run import make_run
from tests.test_cli import columns, json_rows, taskmill as command

SERVER = os.environ.get("TASKMILL_TEST_POSTGRES")

pytestmark = pytest.mark.skipif(
    not SERVER, reason="TASKMILL_TEST_POSTGRES is not set: no PostgreSQL to test against")


def new_pool_url(password: str | None = None) -> str:
    """A pool of its own on the test server; with `password`, the URL carries one (the
    server's superuser connects over its socket without one, so it is not checked)."""
    assert SERVER
    url = SERVER
    if password is not None:
        url = url.replace("@", f":{password}@", 1)
    return f"{url}{'&' if '?' in url else '?'}pool=cli-{uuid.uuid4().hex[:12]}"


def server_url(user: str, database: str, host: str | None = None) -> str:
    """A URL with the password "secret" for `user` and `database` on the test server's
    socket directory (or `host`)."""
    assert SERVER
    socket_dir = parse_qs(urlsplit(SERVER).query)["host"][0]
    return f"postgresql://{user}:secret@/{database}?host={host or socket_dir}&pool=p"


class Runs:
    """The sample run in a directory and on a pool, and what tells them apart."""

    def __init__(self, directory: Path, url: str) -> None:
        self.dir = directory
        self.url = url
        self.agents: dict[str, str] = {}
        for where in (str(directory), url):
            with Mill.open_readonly(where) as mill:
                for task_id, name in (("t-1", "A"), ("t-4", "B")):
                    task = mill.get_task(task_id)
                    assert task is not None
                    self.agents[task.get_assignee() or "?"] = name

    def same(self, text: str) -> str:
        """`text` without what may differ between two runs of the same script."""
        for agent, name in self.agents.items():
            text = text.replace(agent, name)
        text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", "TIME", text)
        return re.sub(r"\b\d+(\.\d+)?(ms|s)\b|\b\d+m\d\ds\b|\b\d+h\d\dm\b", "DURATION", text)

    def same_json(self, value: Any) -> Any:
        """A JSON value with times and durations blanked and the agents named as in `same`."""
        if isinstance(value, dict):
            out = {k: None if k in ("created_at", "started_at", "finished_at", "failed_at",
                                     "duration_ms", "dir", "first_task_started_at",
                                     "last_run_finished_at", "retry_at") and v is not None
                    else self.same_json(v) for k, v in value.items()}
            return {self.agents.get(k, k): v for k, v in out.items()}
        if isinstance(value, list):
            return [self.same_json(v) for v in value]
        if isinstance(value, str):
            return self.agents.get(value, value)
        return value


@pytest.fixture(scope="module")
def runs(tmp_path_factory: pytest.TempPathFactory) -> Runs:
    directory = tmp_path_factory.mktemp("pool-cli") / "mill"
    url = new_pool_url()
    for where in (directory, url):
        with FakeProvider() as fake:
            make_run(fake, where)  # type: ignore[arg-type]
    return Runs(directory, url)


def both(runs: Runs, *args: str) -> tuple[str, str]:
    """The command's output on the directory and on the pool."""
    return (command(args[0], str(runs.dir), *args[1:]).stdout,
            command(args[0], runs.url, *args[1:]).stdout)


def test_tasks_show_and_stats_read_the_pool_as_they_read_a_directory(runs: Runs) -> None:
    on_dir, on_pool = both(runs, "tasks")
    assert [columns(runs.same(line)) for line in on_pool.splitlines()] == \
        [columns(runs.same(line)) for line in on_dir.splitlines()]
    assert [columns(line)[0] for line in on_pool.splitlines()] == ["ID", "t-1", "t-2", "t-3", "t-4"]

    for args in (["tasks", "--json"], ["tasks", "task.status = failed", "--json"],
                 ["tasks", "event.name = tool_call_failed", "--json"], ["show", "t-1", "--json"],
                 ["show", "t-3", "--json"], ["stats", "--json"]):
        on_dir, on_pool = both(runs, *args)
        assert runs.same_json(json_rows(on_pool)) == runs.same_json(json_rows(on_dir)), args
    rows = json_rows(command("tasks", runs.url, "--json").stdout)
    assert [(r["id"], r["status"], r["input_tokens"]) for r in rows] == [
        ("t-1", "finished", 420), ("t-2", "finished", 50), ("t-3", "failed", 0),
        ("t-4", "finished", 300)]

    for task_id in ("t-3", "t-4", "t-1"):
        on_dir, on_pool = both(runs, "show", task_id)
        assert runs.same(on_pool) == runs.same(on_dir), task_id
    assert "→ population [call-1]" in on_pool

    on_dir, on_pool = both(runs, "stats")
    assert runs.same(on_pool) == runs.same(on_dir)
    assert "tokens       770 input, 93 output" in on_pool


def test_events_on_the_pool(runs: Runs) -> None:
    logged = [json.loads(line) for line in (runs.dir / "events.jsonl").read_text().splitlines()]
    pooled = json_rows(command("events", runs.url, "--json").stdout)
    # A pool logs each task's creation, claim and end in the statement that makes them, the
    # other events in batches: the same events, each task's in the same order.
    key = lambda e: json.dumps(runs.same_json(e), sort_keys=True)  # noqa: E731
    assert sorted(map(key, pooled)) == sorted(map(key, logged))
    for task_id in ("t-1", "t-2", "t-3", "t-4"):
        assert [key(e) for e in pooled if e["task_id"] == task_id] == \
            [key(e) for e in logged if e["task_id"] == task_id]

    for query in ("t-3", "event.name = tool_call_failed", "task.status = failed"):
        on_dir, on_pool = both(runs, "events", query)
        assert runs.same(on_pool) == runs.same(on_dir), query
        assert on_pool
    assert runs.same(command("events", runs.url, "t-3").stdout).splitlines()[-1].endswith(
        "✗ A / t-3  failed")


def test_report_on_the_pool(runs: Runs, tmp_path: Path) -> None:
    out = tmp_path / "report.html"
    proc = command("report", runs.url, "-o", str(out))
    assert proc.stdout.startswith(f"wrote {out} (4 tasks, ")
    page = out.read_text()
    for text in ("How many people live in Oslo?", "Oslo has about", "This one cannot be answered.",
                 "t-4", "authentication_failed", runs.url.replace("&", "&amp;")):
        assert text in page, text


def test_outcome_and_trace_replay_read_the_pool(runs: Runs) -> None:
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from taskmill.telemetry import trace_log

    def summary(where: str) -> list[tuple[Any, ...]]:
        with Mill.open_readonly(where) as mill:
            return [(t.id, t.status, t.result, t.reason, t.errors, t.usage.input_tokens,
                     t.usage.output_tokens, t.usage.requests, t.usage.models)
                    for t in taskmill.outcome(mill).tasks]

    assert summary(runs.url) == summary(str(runs.dir))
    assert summary(runs.url)[0][5:8] == (420, 50, 3)

    def spans(where: str | Path) -> list[str]:
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace_log(where, provider)
        return sorted(runs.same(s.name) for s in exporter.get_finished_spans())

    assert spans(runs.url) == spans(runs.dir)
    assert any(name.startswith("chat") for name in spans(runs.url))


async def test_a_run_on_a_pool_counts_its_usage_as_it_goes(fake_provider: FakeProvider,
                                                            tmp_path: Path) -> None:
    """The ledger of a Mill that runs on a pool reads its own events, written first."""
    fake = fake_provider
    url = new_pool_url()
    mill = Mill(url).on_event(lambda m, e: None)
    try:
        assert mill.get_damaged_tasks() == []
        assert mill.get_location() == url
        mill.add_agent(fake.agent())
        fake.reply("one", input_tokens=11, output_tokens=2)
        fake.reply_error(401, "bad key")
        first = mill.add_task("first")
        second = mill.add_task("second")
        outcome = await taskmill.run(mill)
        by_id = {t.id: t for t in outcome.tasks}
        assert (by_id[first].status, by_id[first].usage.input_tokens) == ("finished", 11)
        assert by_id[second].status == "failed"
        assert "authentication_failed" in (by_id[second].reason or "")
        assert taskmill.usage(mill)[first].output_tokens == 2
    finally:
        mill.close()
    with pytest.raises(taskmill.UsageError, match="not a pool"):
        Mill(str(tmp_path / "m")).read_pool_events()


def test_events_follow_a_pool(tmp_path: Path) -> None:
    """--follow prints what another Mill adds to the pool after it started, with and
    without a query, and never an event twice."""
    url = new_pool_url()
    writer = Mill(url).on_event(lambda m, e: None)
    writer.add_task("first")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    followers = [
        subprocess.Popen([sys.executable, "-m", "taskmill", "events", url, *q, "--follow",
                          "--json", "--interval", "0.05"], stdout=subprocess.PIPE, text=True,
                         env=env)
        for q in ([], ["event.name = task_failed"])
    ]
    lines: list[queue.Queue[str]] = []
    for f in followers:
        q: queue.Queue[str] = queue.Queue()
        threading.Thread(target=lambda f=f, q=q: [q.put(x) for x in f.stdout], daemon=True).start()
        lines.append(q)
    try:
        first = json.loads(lines[0].get(timeout=30))
        assert (first["name"], first["task_id"]) == ("task_created", "t-1")
        # Another Mill on the pool, in another connection.
        other = Mill(url).on_event(lambda m, e: None)
        try:
            other.add_task("second")
            other.set_task_failed("t-2")
        finally:
            other.close()
        got = [json.loads(lines[0].get(timeout=30)) for _ in range(2)]
        assert [(e["name"], e["task_id"]) for e in got] == [("task_created", "t-2"),
                                                            ("task_failed", "t-2")]
        failed = json.loads(lines[1].get(timeout=30))
        assert (failed["name"], failed["task_id"]) == ("task_failed", "t-2")
        writer.set_task_failed("t-1")
        again = json.loads(lines[1].get(timeout=30))
        assert (again["name"], again["task_id"]) == ("task_failed", "t-1")
        assert json.loads(lines[0].get(timeout=30))["name"] == "task_failed"
        # Nothing printed twice: both have printed everything the pool holds.
        assert lines[0].empty() and lines[1].empty()
    finally:
        for f in followers:
            f.terminate()
            f.wait(timeout=30)
        writer.close()


def test_a_url_password_is_never_shown(tmp_path: Path) -> None:
    url = new_pool_url(password="secret")
    with Mill(url) as mill:
        mill.on_event(lambda m, e: None)
        mill.add_task("one")
        assert "secret" not in mill.get_location() and ":***@" in mill.get_location()
    shown = command("show", url, "t-9", check=False)
    assert shown.returncode == 2 and "no task t-9 in postgresql://postgres:***@" in shown.stderr
    out = tmp_path / "r.html"
    outputs = [shown.stderr, command("stats", url, "--json").stdout,
               command("report", url, "-o", str(out)).stdout, out.read_text()]
    assert ":***@" in json.loads(outputs[1])["dir"]
    assert all("secret" not in text for text in outputs)
    assert redact_url("host=/tmp password=secret dbname=x") == \
        "host=/tmp password=*** dbname=x"


@pytest.mark.parametrize("url, message", [
    (server_url("nobody", "taskmill"), 'password authentication failed for user "nobody"'),
    (server_url("postgres", "no_such_database"), 'database "no_such_database" does not exist'),
    (server_url("postgres", "taskmill", host="/nonexistent-dir"), "No such file or directory"),
])
@pytest.mark.parametrize("args", [["tasks"], ["show", "t-1"], ["events", "--follow"],
                                  ["events", "t-1"], ["stats"], ["report", "-o", "{tmp}/r.html"]])
def test_a_pool_that_cannot_be_read_is_a_one_line_error(url: str, message: str, args: list[str],
                                                         tmp_path: Path) -> None:
    proc = command(args[0], url, *[a.format(tmp=tmp_path) for a in args[1:]], check=False)
    assert proc.returncode == 1, proc.stdout
    assert proc.stderr.startswith("Error: could not connect to PostgreSQL at postgresql://")
    assert message in proc.stderr and proc.stderr.count("\n") == 1
    assert "secret" not in proc.stderr + proc.stdout and "Traceback" not in proc.stderr
    assert not (tmp_path / "r.html").exists()
