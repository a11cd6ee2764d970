"""A pool on a real PostgreSQL shared by worker processes: claims, leases, fencing, reconnects.

The server is the one TASKMILL_TEST_POSTGRES names (`make test` starts a throwaway cluster);
without it these tests are skipped. Each test has a pool of its own.
"""

from __future__ import annotations

import asyncio
import collections
import json
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from taskmill import Mill, Task
from taskmill.testing import FakeProvider

ROOT = Path(__file__).resolve().parent.parent
SERVER = os.environ.get("TASKMILL_TEST_POSTGRES")

pytestmark = pytest.mark.skipif(
    not SERVER, reason="TASKMILL_TEST_POSTGRES is not set: no PostgreSQL to test against")


@pytest.fixture
def pool_url() -> str:
    assert SERVER
    sep = "&" if "?" in SERVER else "?"
    return f"{SERVER}{sep}pool=test-{uuid.uuid4().hex[:12]}"


@pytest.fixture
def done_provider():  # type: ignore[no-untyped-def]
    """Answers every request "Done.", a little later, so that tasks are in progress a while."""
    with FakeProvider(default="Done.") as fake:
        yield fake


def start_worker(url: str, provider_url: str, agents: int = 4, lease: float = 30.0,
                 until: str | None = None, shared_rpm: int | None = None,
                 ) -> subprocess.Popen[str]:
    env = dict(os.environ)
    if shared_rpm:
        env["POOL_WORKER_SHARED_RPM"] = str(shared_rpm)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [str(ROOT), env.get("PYTHONPATH", "")] if p)
    proc = subprocess.Popen(
        [sys.executable, "-m", "tests.pool_worker", url, provider_url, str(agents), str(lease)]
        + ([until] if until else []),
        cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    line = proc.stdout.readline()
    assert json.loads(line or "{}").get("ready"), proc.stderr.read() if proc.stderr else ""
    return proc


def summary(proc: subprocess.Popen[str], timeout: float = 120) -> dict:
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def add_tasks(url: str, n: int) -> list[str]:
    mill = Mill(url)
    try:
        return [mill.add_task(Task(f"task {i}")) for i in range(n)]
    finally:
        mill.close()


def wait_until(check, timeout: float = 60.0) -> None:  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def finished_count(url: str) -> int:
    return len(Mill.open_readonly(url).find_tasks("task.status = finished", replies=False))


def assert_each_finished_once(url: str, ids: list[str], allow_retakes: bool = False,
                              ) -> collections.Counter[str]:
    """Every task finished, with one result, one assistant answer and one task_finished event;
    gives how many times each task was started. A task taken over after its worker died may
    hold that worker's answer too, which the next worker went on from."""
    mill = Mill.open_readonly(url)
    tasks = {t.id: t for t in mill.get_tasks()}
    assert sorted(tasks) == sorted(ids)
    started = collections.Counter(
        e.get_task_id() for e in mill.find_events("event.name = task_started"))
    for t in tasks.values():
        assert t.status == "finished" and t.result == "Done.", t.id
        answers = [r.author for r in t.replies].count("assistant")
        assert answers == 1 or (allow_retakes and started[t.id] > 1 and answers == 2), (
            t.id, t.replies)
    finished = collections.Counter(e.get_task_id() for e in mill.find_events("event.name = task_finished"))
    assert finished == collections.Counter({i: 1 for i in ids})
    created = mill.find_events("event.name = task_created")
    assert sorted(e.get_task_id() for e in created) == sorted(ids)
    return started


def test_four_workers_drain_one_pool_each_task_once(pool_url, done_provider) -> None:
    ids = add_tasks(pool_url, 2000)
    workers = [start_worker(pool_url, done_provider.url) for _ in range(4)]
    outs = [summary(w, timeout=600) for w in workers]
    started = assert_each_finished_once(pool_url, ids)
    assert set(started.values()) == {1}
    # Every worker did some of the work and saw the pool drain; the events it emitted are its
    # own, and together they are the whole log.
    finished_here = [o["events"].get("task_finished", 0) for o in outs]
    assert sum(finished_here) == 2000 and min(finished_here) > 0
    assert all(o["results"] == 2000 for o in outs)


@pytest.fixture
def slow_provider():  # type: ignore[no-untyped-def]
    """Answers every request "Done." after 0.1 s, so that tasks are in progress a while."""
    from taskmill.testing._server import text_reply

    with FakeProvider(default=text_reply("Done.", delay=0.1)) as fake:  # type: ignore[arg-type]
        yield fake


def test_a_killed_workers_tasks_are_taken_up_after_its_lease(pool_url, slow_provider) -> None:
    ids = add_tasks(pool_url, 200)
    doomed = start_worker(pool_url, slow_provider.url, lease=1.0)
    wait_until(lambda: finished_count(pool_url) >= 20)
    others = [start_worker(pool_url, slow_provider.url, lease=1.0) for _ in range(2)]
    doomed.send_signal(signal.SIGKILL)
    doomed.wait()
    for w in others:
        summary(w)
    started = assert_each_finished_once(pool_url, ids, allow_retakes=True)
    # The tasks it held were started again by another worker, and only those.
    retaken = {i for i, n in started.items() if n > 1}
    assert retaken and max(started.values()) == 2


def test_a_stalled_worker_writes_nothing_after_its_lease_is_taken(pool_url) -> None:
    [task_id] = add_tasks(pool_url, 1)
    with FakeProvider(default="Done.") as fake:
        # The first request (the stalled worker's) is answered late, after the takeover.
        fake.reply("the stalled worker's answer", delay=2.0)
        # It runs until its write is refused, not until the pool drains (which it would see
        # first, and stop before its answer came).
        stalled = start_worker(pool_url, fake.url, agents=1, lease=1.0, until="lease_lost")
        wait_until(lambda: len(fake.requests) >= 1)
        stalled.send_signal(signal.SIGSTOP)
        try:
            other = start_worker(pool_url, fake.url, agents=1, lease=1.0)
            assert summary(other)["events"].get("task_finished") == 1
        finally:
            stalled.send_signal(signal.SIGCONT)
        out = summary(stalled)
    assert out["events"].get("lease_lost") == 1 and "task_finished" not in out["events"]
    mill = Mill.open_readonly(pool_url)
    task = mill.get_task(task_id)
    assert task.status == "finished" and task.result == "Done."
    assert "stalled" not in str([r.content for r in task.replies])
    assert [r.author for r in task.replies].count("assistant") == 1
    [lost] = mill.find_events("event.name = lease_lost")
    assert lost.get_task_id() == task_id and "lease was lost" in lost.get_data()["message"]


def test_workers_reconnect_after_the_server_restarts(pool_url, slow_provider) -> None:
    script = ROOT / "scripts" / "pg-test-server.sh"
    ours = subprocess.run(["bash", str(script), "url"], capture_output=True, text=True)
    if ours.returncode != 0 or ours.stdout.strip() != SERVER:
        pytest.skip("the server is not the throwaway one this checkout started")
    ids = add_tasks(pool_url, 300)
    workers = [start_worker(pool_url, slow_provider.url, lease=3.0) for _ in range(2)]
    wait_until(lambda: finished_count(pool_url) >= 50)
    subprocess.run(["bash", str(script), "restart"], check=True)
    outs = [summary(w, timeout=300) for w in workers]
    assert_each_finished_once(pool_url, ids, allow_retakes=True)
    assert sum(o["events"].get("task_finished", 0) for o in outs) == 300


async def scripted_run(mill: Mill, provider_url: str) -> None:
    """The same work on any Mill: host results and failures, an agent's answers, a tool call
    that fails, and a task left for an agent nobody runs."""
    from taskmill import Agent, Anthropic

    ids = [mill.add_task(Task("Visit Lyon in May", label="travel")),
           mill.add_task(Task("Book a hotel", label="travel")),
           mill.add_task("Buy milk"),
           mill.add_task("Sell the car"),
           mill.add_task(Task("Water plants", label="home"))]
    mill.set_task_finished(ids[0], "Lyon it is")
    mill.set_task_failed(ids[1])
    mill.add_agent(Agent().provider(Anthropic("k", base_url=provider_url)).model("m"))
    await mill.finish_tasks("task.label IS EMPTY")


QUERIES = [
    ("tasks", "task.status = finished"),
    ("tasks", "travel"),
    ("tasks", "task.label IS EMPTY"),
    ("tasks", "task.status IN (todo, in_progress)"),
    ("tasks", "t-2"),
    ("tasks", 'task.content ~ "lyon"'),
    ("tasks", "task.result ~ done"),
    ("tasks", "task.assignee IS NOT EMPTY AND task.status = finished"),
    ("tasks", "task.status IN (finished, failed)"),
    ("tasks", "task.id IN (t-1, t-3, t-9)"),
    ("tasks", "NOT task.label = travel"),
    ("tasks", "task.finished IS EMPTY"),
    ("tasks", "event.name = task_finished"),
    ("tasks", "task.label IS EMPTY AND event.name = request_finished"),
    ("events", "event.name = task_finished"),
    ("events", "event.task_id = t-3"),
    ("events", "t-3"),
    ("events", "event.label = travel"),
    ("events", "event.agent_id IS NOT EMPTY AND event.name = task_started"),
    ("events", 'event.name IN (task_created, task_failed) AND event.data !~ "x"'),
    ("events", "task.status = failed AND event.name = task_created"),
    ("results", "task.status = finished"),
    ("results", "travel"),
]


def answers(mill: Mill) -> list[object]:
    # Agent ids count per process, and both runs share this one.
    def agent(name: str | None) -> str | None:
        return name if name is None else name.rsplit("-", 1)[0]

    out: list[object] = []
    for kind, query in QUERIES:
        if kind == "tasks":
            out.append([(t.id, t.status, t.label, t.result, agent(t.assignee))
                        for t in mill.find_tasks(query)])
        elif kind == "events":
            out.append([(e.get_name(), e.get_task_id(), agent(e.get_agent_id()), e.get_label())
                        for e in mill.find_events(query)])
        else:
            out.append(mill.find_results(query))
    return out


def test_queries_answer_alike_on_a_pool_and_a_directory(pool_url, done_provider,
                                                        tmp_path) -> None:
    for where in (str(tmp_path / "mill"), pool_url):
        with Mill(where) as mill:
            asyncio.run(scripted_run(mill, done_provider.url))
    directory = answers(Mill.open_readonly(str(tmp_path / "mill")))
    pool = answers(Mill.open_readonly(pool_url))
    for (kind, query), on_dir, on_pool in zip(QUERIES, directory, pool):
        assert on_pool == on_dir, f"{kind}: {query}"
    assert all(directory[:3]) and directory[12]  # the table selects something


def test_limits_shared_through_the_pool_hold_every_process(pool_url, done_provider) -> None:
    # 60 a minute: 60 at once, then one a second, whichever process sends them. Without
    # sharing, each of the two processes would send its own 60 at once.
    ids = add_tasks(pool_url, 66)
    workers = [start_worker(pool_url, done_provider.url, shared_rpm=60) for _ in range(2)]
    for w in workers:
        summary(w)
    assert_each_finished_once(pool_url, ids)
    times = sorted(r.received_at for r in done_provider.requests)
    assert len(times) == 66
    first = times[0]
    assert sum(1 for t in times if t < first + 0.9) <= 61
    assert times[-1] - first >= 4.0


def test_a_retry_after_pauses_every_process_sharing_the_endpoint(pool_url, done_provider,
                                                                  ) -> None:
    done_provider.reply_error(429, "slow down", retry_after=2)
    ids = add_tasks(pool_url, 1)
    first = start_worker(pool_url, done_provider.url, agents=1, shared_rpm=1000)
    wait_until(lambda: len(done_provider.requests) >= 1)
    ids += add_tasks(pool_url, 4)
    second = start_worker(pool_url, done_provider.url, agents=2, shared_rpm=1000)
    for w in (first, second):
        summary(w)
    assert_each_finished_once(pool_url, ids)
    times = [r.received_at for r in done_provider.requests]
    # Nothing reached the endpoint between the 429 and the end of its pause.
    assert all(t >= times[0] + 1.9 for t in times[1:]), [t - times[0] for t in times]
