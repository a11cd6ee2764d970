"""Runs that end cleanly, processes that exit cleanly, and a Mill directory that keeps every
acknowledged task: child processes against the fake provider, killed or left to exit."""

from __future__ import annotations

import asyncio
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from taskmill import Agent, Anthropic, Mill, Reply as MillReply, Task
from tests.fakes.provider_server import Pause, Reply

ROOT = Path(__file__).resolve().parent.parent


def child_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), *sys.path]))
    return env


def spawn(script: str, *args: str) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())


def long_stream(chunks: int = 400, pause: float = 0.01) -> Reply:
    """An answer that streams text for seconds: a request that is in flight when a run ends."""
    head = [{"type": "message_start", "message": {"id": "m", "type": "message", "role": "assistant",
                                                  "model": "claude-test", "content": [], "stop_reason": None,
                                                  "usage": {"input_tokens": 1, "output_tokens": 1}}},
            {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}]
    body = []
    for _ in range(chunks):
        body += [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "word "}},
                 Pause(pause)]
    tail = [{"type": "content_block_stop", "index": 0},
            {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}},
            {"type": "message_stop"}]
    return Reply.sse(head + body + tail)


# Each program streams into a Python handler and leaves in its own way; the exit must be the
# program's own, never an abort from an engine thread meeting a finalising interpreter.
EXIT_PROGRAM = """
    import asyncio, sys, threading
    from taskmill import Agent, Anthropic, Mill, Policy
    url, directory, how = sys.argv[1:4]
    mill = Mill(directory)
    streaming = threading.Event()
    def handler(m, e):
        if e.get_name() == "text_chunk_received":
            streaming.set()
    mill.on_event(handler)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=url)).model("claude-test"))
    mill.add_task("talk")
    if how == "max_time":
        mill.set_policy(Policy(max_time=0.5))
    mill.start()
    assert streaming.wait(20)
    async def finish():
        return await mill.finish()
    if how == "cancel":
        mill.cancel()
        asyncio.run(finish())
        assert mill.get_finish_reason() == "cancelled", mill.get_finish_reason()
    elif how == "max_time":
        asyncio.run(finish())
        assert mill.get_finish_reason() == "policy_violated(time)", mill.get_finish_reason()
    elif how == "raise":
        raise RuntimeError("the host gave up")
    sys.exit(7)
"""


@pytest.mark.parametrize("how,status", [("cancel", 7), ("max_time", 7), ("never_awaited", 7), ("raise", 1)])
def test_a_program_exits_with_its_own_status_while_a_request_streams(fake_provider, tmp_path, how, status):
    # The abort came in about a third of the exits: a few at once make a fault show.
    runs = 3
    fake_provider.script(*[long_stream() for _ in range(runs)])
    children = [spawn(EXIT_PROGRAM, fake_provider.url, str(tmp_path / f"m{i}"), how) for i in range(runs)]
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == status, err
        assert "Fatal Python error" not in err and "terminate called" not in err, err
        if how == "raise":
            assert "RuntimeError: the host gave up" in err


async def test_finish_returns_only_once_the_workers_have_stopped(fake_provider, tmp_path):
    fake_provider.script(long_stream())
    mill = Mill(str(tmp_path / "m"))
    chunks = []
    mill.on_event(lambda m, e: chunks.append(e.get_name()) if e.get_name() == "text_chunk_received" else None)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test"))
    mill.add_task("talk")
    mill.start()
    while not chunks:
        await asyncio.sleep(0.01)
    mill.cancel()
    await mill.finish()
    seen = len(chunks)
    await asyncio.sleep(0.2)
    assert len(chunks) == seen  # nothing streams on after the run ended


# With no observer the agent lets its stream be read on the HTTP thread; an observer brings
# the text chunks back to the agent's own thread, where the host's code expects to run.
@pytest.mark.parametrize("observed", [False, True], ids=["no observer", "observer"])
async def test_streamed_answers_are_whole_wherever_they_are_read(fake_provider, tmp_path, observed):
    fake_provider.script(long_stream(chunks=40, pause=0.005), long_stream(chunks=3, pause=0))
    mill = Mill(str(tmp_path / "m"))
    threads: dict[str, set[int]] = {}
    if observed:
        mill.on_event(lambda m, e: threads.setdefault(e.get_name(), set()).add(threading.get_native_id()))
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test"))
    mill.add_task("talk")
    mill.add_task("talk again")
    results = await asyncio.wait_for(mill.finish(), 30)
    assert [r.strip() for r in results] == [("word " * 40).strip(), ("word " * 3).strip()]
    if observed:
        assert threads["text_chunk_received"] == threads["task_started"]


async def test_cancel_ends_a_stream_read_on_the_http_thread(fake_provider, tmp_path):
    fake_provider.script(long_stream(chunks=3000))  # thirty seconds if nothing ends it
    mill = Mill(str(tmp_path / "m"))  # no observer
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test"))
    mill.add_task("talk")
    mill.start()
    await asyncio.to_thread(fake_provider.wait_for_requests, 1)
    await asyncio.sleep(0.3)
    mill.cancel()
    assert await asyncio.wait_for(mill.finish(), 15) == []
    assert mill.get_finish_reason() == "cancelled"


def run_holding(mill: Mill, fake) -> None:
    fake.script(Reply.stall())
    mill.on_event(lambda m, e: None)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=fake.url)).model("claude-test"))
    mill.add_task("x")
    mill.start()
    fake.wait_for_requests(1)


OPEN_PROGRAM = """
    import sys
    from taskmill import Mill
    try:
        Mill(sys.argv[1]).add_task("from the other process")
        print("opened")
    except RuntimeError as e:
        print(e)
"""


def open_from_another_process(directory) -> str:
    child = spawn(OPEN_PROGRAM, str(directory))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    return out.strip()


def test_close_ends_the_run_and_gives_the_directory_back(fake_provider, tmp_path):
    d = tmp_path / "m"
    with Mill(str(d)) as mill:
        run_holding(mill, fake_provider)
        assert open_from_another_process(d) == (
            f"Mill directory {d} is in use by another process (pid {os.getpid()})")
        # A second Mill of this process shares the directory.
        assert Mill(str(d)).get_task("t-1").is_in_progress()
    assert mill.get_finish_reason() == "cancelled"
    with pytest.raises(RuntimeError, match="^this Mill is closed$"):
        mill.add_task("late")
    assert mill.get_task("t-1").is_in_progress()  # reading stays possible
    mill.close()
    assert open_from_another_process(d) == "opened"


async def test_async_with_closes(fake_provider, tmp_path):
    async with Mill(str(tmp_path / "m")) as mill:
        run_holding(mill, fake_provider)
    assert mill.get_finish_reason() == "cancelled"
    assert open_from_another_process(tmp_path / "m") == "opened"


READ_PROGRAM = """
    import sys
    from taskmill import Mill
    m = Mill.open_readonly(sys.argv[1])
    print([t.get_id() for t in m.get_tasks()], m.get_results())
    for call in (lambda: m.add_task("x"), lambda: m.start()):
        try:
            call()
        except RuntimeError as e:
            print(e)
"""


def test_another_process_reads_without_the_lock(tmp_path):
    d = tmp_path / "m"
    mill = Mill(str(d))
    mill.on_event(lambda m, e: None)
    mill.add_task("a")
    mill.set_task_finished("t-1", {"ok": 1})
    child = spawn(READ_PROGRAM, str(d))
    out, err = child.communicate(timeout=60)
    refused = f"Mill directory {d} is open read-only: it cannot be changed or run"
    assert out.splitlines() == ["['t-1'] [{'ok': 1}]", refused, refused], err
    assert not any(p.name.startswith(".") for p in (d / "tasks" / "t-1").iterdir())


def test_an_editor_calling_back_into_the_mill_is_refused(tmp_path):
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    mill.add_task("a")
    mill.add_reply("t-1", "hello")
    for call_back in (lambda: mill.get_task("t-1"), lambda: mill.add_task("b")):
        def editor(replies, call_back=call_back):
            call_back()
            return replies
        with pytest.raises(RuntimeError, match="^edit_replies: the editor called back into the Mill"):
            mill.edit_replies("t-1", editor)
    # The table was unlocked again, and the refused add_task added nothing.
    assert [t.get_id() for t in mill.get_tasks()] == ["t-1"]
    mill.edit_replies("t-1", lambda replies: replies + [MillReply.user_text("more")])
    assert len(mill.get_task("t-1").get_replies()) == 2


def nested(levels: int):
    value = "core"
    for _ in range(levels):
        value = [value]
    return value


def test_values_are_held_to_the_depth_the_directory_can_read(tmp_path):
    d = str(tmp_path / "m")
    mill = Mill(d)
    mill.on_event(lambda m, e: None)
    for too_deep in (lambda: mill.add_task(Task(nested(257))),
                     lambda: mill.add_task(nested(257)),
                     lambda: mill.set_task_finished("t-1", {"a": nested(256)})):
        with pytest.raises(ValueError, match="^value nested more than 256 levels deep$"):
            too_deep()
    assert [t.get_id() for t in mill.get_tasks()] == []
    mill.add_task(nested(256))
    mill.set_task_finished("t-1", nested(256))
    mill.close()
    again = Mill(d)
    assert again.get_task("t-1").get_result() == nested(256)


ORPHAN_PROGRAM = """
    import asyncio, sys
    from taskmill import Agent, Anthropic, Mill
    url, directory = sys.argv[1:3]
    mill = Mill(directory)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=url)).model("claude-test"))
    mill.start()
    mill.close()
"""


def test_tasks_held_by_absent_agents_are_named_at_run_start(fake_provider, tmp_path):
    d = tmp_path / "m"
    mill = Mill(str(d))
    mill.on_event(lambda m, e: None)
    for text in ("a", "b"):
        mill.add_task(text)
    mill.close()
    for n in (1, 2):
        record = json.loads((d / "tasks" / f"t-{n}" / "task.json").read_text())
        record.update(status="in_progress", assignee=f"agent-{n + 4}", started_at=1)
        (d / "tasks" / f"t-{n}" / "task.json").write_text(json.dumps(record))
    child = spawn(ORPHAN_PROGRAM, fake_provider.url, str(d))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert "! run  t-1 is in progress for agent-5, which no bound agent is: " in err
    assert "! run  t-2 is in progress for agent-6, which no bound agent is: " in err


# A worker of the crash test: adds tasks (printing each id), runs four agents, and prints
# every task_finished it hears of, as it hears it.
CRASH_PROGRAM = """
    import asyncio, json, sys, threading
    from taskmill import Agent, Anthropic, Mill, set_durability
    url, directory, new_tasks, durability = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    set_durability(durability)
    mill = Mill(directory)
    lock = threading.Lock()
    def say(*words):
        with lock:  # handlers run on several agent threads
            print(*words, flush=True)
    def handler(m, e):
        if e.get_name() == "task_finished":
            say("finished", json.dumps([e.get_task_id(), e.get_data()]))
    mill.on_event(handler)
    for i in range(new_tasks):
        say("created", mill.add_task(f"task {i}"))
    for _ in range(4):
        mill.add_agent(Agent().provider(Anthropic("k", base_url=url)).model("claude-test"))
    async def finish():
        return await mill.finish()
    asyncio.run(finish())
    say("done")
"""


# Skipping the sync gives up only power-loss safety: a killed process still loses nothing.
@pytest.mark.parametrize("durability", ["power_loss", "process_crash"])
def test_killed_processes_lose_no_acknowledged_task(fake_provider, tmp_path, durability):
    rng = random.Random(1414)
    answers = [Reply.anthropic(text=f"answer {i}", stop_reason="end_turn", delay=0.01) for i in range(400)]
    fake_provider.script(*answers)
    d = tmp_path / "m"
    observed: dict[str, object] = {}
    created: list[int] = []

    def run(kill_after: float | None) -> None:
        child = spawn(CRASH_PROGRAM, fake_provider.url, str(d), "10", durability)
        if kill_after is not None:
            time.sleep(kill_after)
            child.send_signal(signal.SIGKILL)
        out, err = child.communicate(timeout=60)
        numbers = []
        for line in out.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "created":
                numbers.append(int(rest.removeprefix("t-")))
            elif kind == "finished":
                task_id, result = json.loads(rest)
                assert task_id not in observed, f"{task_id} finished twice"
                observed[task_id] = result
        # Numbering continues after every earlier task, whatever was on disk when it died.
        if numbers:
            assert numbers[0] > max(created, default=0)
            assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
        created.extend(numbers)
        if kill_after is None:
            assert child.returncode == 0 and out.endswith("done\n"), err

        view = Mill.open_readonly(str(d))
        for task_id, result in observed.items():
            task = view.get_task(task_id)
            assert task.is_finished() and task.get_result() == result, task_id

    for _ in range(6):
        run(kill_after=rng.uniform(0.4, 1.6))
    run(kill_after=None)

    view = Mill.open_readonly(str(d))
    tasks = view.get_tasks()
    assert all(t.is_finished() for t in tasks)
    assert {f"t-{n}" for n in created} <= {t.get_id() for t in tasks}
    finished_events: dict[str, int] = {}
    for e in view.find_events("event.name = task_finished"):
        finished_events[e.get_task_id()] = finished_events.get(e.get_task_id(), 0) + 1
    assert all(n == 1 for n in finished_events.values()), finished_events
    assert set(observed) <= set(finished_events)

    # The caches (the log's index, the statistics checkpoint, the task index) went through every
    # kill too: they answer as the log itself does once they are gone.
    def answers(mill: Mill) -> list[object]:
        out: list[object] = [mill.get_event_counts(), mill.get_input_tokens(),
                             mill.get_output_tokens()]
        for q in ("event.name = task_finished", "t-3", "event.task_id = t-5",
                  "event.created >= 0", "task.status = finished AND event.name = task_started"):
            out.append([(e.get_name(), e.get_task_id(), e.get_created_at(), e.get_data())
                        for e in mill.find_events(q)])
        out.append([[e.get_name() for e in t.get_errors()] for t in mill.get_tasks()])
        out.append([(t.id, t.status, t.result, [r.author for r in t.replies])
                    for t in mill.get_tasks()])
        return out

    assert (d / "cache" / "events.index").is_file()
    assert (d / "cache" / "tasks.index").is_file()
    with_caches = answers(Mill.open_readonly(str(d)))
    shutil.rmtree(d / "cache")
    assert answers(Mill.open_readonly(str(d))) == with_caches
