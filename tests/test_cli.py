"""The `taskmill` command, run as a child process (`python -m taskmill`) on real Mill
directories: the sample run against the fake provider, and a directory another process
holds open while the command reads it."""

from __future__ import annotations

import json
import os
import queue
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from taskmill import Event, Mill
from taskmill._runview import EventRow, LogTail
from tests.sample_run import agent_ids, sample_run  # noqa: F401  (fixture)


def taskmill(*args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-m", "taskmill", *args], capture_output=True,
                          text=True, env=env, timeout=60)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def json_rows(text: str) -> list[dict]:
    return [json.loads(line) for line in text.splitlines()]


def columns(line: str) -> list[str]:
    return re.split(r"\s{2,}", line.strip())


def test_tasks_table_and_rows(sample_run):
    a, b = agent_ids(sample_run)
    lines = taskmill("tasks", str(sample_run)).stdout.splitlines()
    assert columns(lines[0]) == ["ID", "LABEL", "STATUS", "ASSIGNEE", "TOKENS IN/OUT", "DURATION",
                                 "RESULT"]
    # Piped output is plain: no colour codes, no box drawing.
    assert "\x1b[" not in "".join(lines) and "│" not in "".join(lines)
    t1 = columns(lines[1])
    assert t1[0] == "t-1" and t1[1:4] == ["finished", a, "420/50"]
    assert t1[-1] == "Oslo has about <b>709,000</b> people."
    assert columns(lines[3])[-1].startswith("request_failed (authentication_failed): ")
    assert columns(lines[4])[:5] == ["t-4", "review", "finished", b, "300/40"]

    rows = {r["id"]: r for r in json_rows(taskmill("tasks", str(sample_run), "--json").stdout)}
    assert list(rows) == ["t-1", "t-2", "t-3", "t-4"]
    assert (rows["t-1"]["requests"], rows["t-1"]["input_tokens"], rows["t-1"]["output_tokens"]) == (3, 420, 50)
    assert rows["t-3"]["status"] == "failed" and rows["t-3"]["errors"] == 1
    assert rows["t-4"]["result"] == {"score": 4, "verdict": "clear"}
    assert rows["t-4"]["label"] == "review"
    assert all("cost" not in r for r in rows.values())


@pytest.mark.parametrize("query, ids", [
    ("task.status = finished", ["t-1", "t-2", "t-4"]),
    ("review", ["t-4"]),
    # Selected through their events.
    ("event.name = tool_call_failed", ["t-1"]),
    ("task.status = failed AND event.name = request_failed", ["t-3"]),
])
def test_tasks_query_selects(sample_run, query, ids):
    out = taskmill("tasks", str(sample_run), query, "--json").stdout
    assert [r["id"] for r in json_rows(out)] == ids


@pytest.mark.parametrize("args, message", [
    (["tasks", "{dir}", "task.status = done"],
     "Invalid value for QUERY: No status named `done`. Use one of todo, in_progress, finished, failed."),
    (["events", "{dir}", "task.label ~ x"],
     "Invalid value for QUERY: `task.label` takes =, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY."),
    (["show", "{dir}", "t-99"], "Invalid value for TASK: no task t-99 in {dir}"),
    (["stats", "{dir}/tasks/t-1"], "not a Mill directory"),
    (["tasks", "{dir}/missing"], "no such directory"),
])
def test_bad_input_is_a_usage_error(sample_run, args, message):
    proc = taskmill(*[a.format(dir=sample_run) for a in args], check=False)
    assert proc.returncode == 2
    assert message.format(dir=sample_run) in proc.stderr
    assert "Traceback" not in proc.stderr


def test_a_directory_that_does_not_read_is_an_error(tmp_path):
    (tmp_path / "tasks" / "t-1").mkdir(parents=True)
    (tmp_path / "tasks" / "t-1" / "task.json").write_text("{")
    proc = taskmill("tasks", str(tmp_path), check=False)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert "Error: task t-1 could not be read: " in proc.stderr


def test_show_renders_the_conversation_in_order(sample_run):
    a, _ = agent_ids(sample_run)
    out = taskmill("show", str(sample_run), "t-1").stdout
    expected = [
        "t-1  finished",
        f"reported by user, assigned to {a}",
        "3 requests, 420 input and 50 output tokens",
        "How many people live in Oslo?",
        "→ population [call-1]",
        '"city": "Atlantis"',
        "← failed [call-1]",
        "ValueError: no such city: Atlantis",
        "← ok [call-2]",
        "Oslo: 709,000",
        "--- errors ---",
        "tool_call_failed population (execution_failed): ValueError: no such city: Atlantis",
        "--- result ---",
        "Oslo has about <b>709,000</b> people.",
    ]
    at = 0
    for text in expected:
        found = out.find(text, at)
        assert found >= 0, f"{text!r} missing after {out[:at][-80:]!r}"
        at = found + len(text)

    failed = taskmill("show", str(sample_run), "t-3").stdout
    assert failed.rstrip().endswith(
        "--- failure ---\nrequest_failed (authentication_failed): Authentication failed: bad key")

    row = json.loads(taskmill("show", str(sample_run), "t-1", "--json").stdout)
    assert [r["author"] for r in row["replies"]] == ["system", "user", "assistant", "user",
                                                     "assistant", "user", "assistant"]
    assert row["replies"][3]["content"][0] == {
        "type": "tool_result", "tool_use_id": "call-1",
        "content": "ValueError: no such city: Atlantis", "succeeded": False}
    assert [e["name"] for e in row["error_events"]] == ["tool_call_failed"]


def test_events_match_the_log(sample_run):
    a, _ = agent_ids(sample_run)
    logged = [json.loads(line) for line in (sample_run / "events.jsonl").read_text().splitlines()]
    assert json_rows(taskmill("events", str(sample_run), "--json").stdout) == logged

    # A task query gives that task's events; the plain form is the default log's line.
    plain = taskmill("events", str(sample_run), "t-3").stdout.splitlines()
    assert all(" / t-3" in line for line in plain)
    assert plain[-1].endswith(f"✗ {a} / t-3  failed")
    assert any(line.endswith(f"✗ {a} / t-3  request failed (authentication_failed): "
                             "Authentication failed: bad key") for line in plain)


def test_stats(sample_run):
    _, b = agent_ids(sample_run)
    s = json.loads(taskmill("stats", str(sample_run), "--json").stdout)
    assert s["statuses"] == {"todo": 0, "in_progress": 0, "finished": 3, "failed": 1}
    assert (s["requests"], s["input_tokens"], s["output_tokens"]) == (5, 770, 93)
    assert (s["tool_calls"], s["retries"], s["runs"]) == (3, 1, 1)
    assert s["failures"] == {"request_failed": 1, "task_failed": 1, "tool_call_failed": 1}
    assert s["agents"][b] == {"requests": 1, "input_tokens": 300, "output_tokens": 40}
    assert s["models"]["claude-test"]["input_tokens"] == 470
    plain = taskmill("stats", str(sample_run)).stdout
    assert "tokens       770 input, 93 output" in plain
    assert "cost" not in plain


def test_cost_is_shown_only_when_the_events_carry_it(tmp_path):
    with Mill(str(tmp_path / "m")) as mill:
        mill.on_event(lambda m, e: None)
        mill.add_task("priced")
        mill.add_task("free")
        for cost in ("0.25", "0.5"):
            mill.emit_event(Event("request_finished").task_id("t-1").agent_id("a-1").data(
                {"model": "m", "usage": {"input_tokens": 10, "output_tokens": 2}, "cost": cost}))
    rows = json_rows(taskmill("tasks", str(tmp_path / "m"), "--json").stdout)
    # Amounts stay exact decimal text, as the events carry them.
    assert rows[0]["cost"] == "0.75" and "cost" not in rows[1]
    table = taskmill("tasks", str(tmp_path / "m")).stdout.splitlines()
    at = table[0].index("COST")
    assert table[1][at:].split()[0] == "$0.7500"
    assert json.loads(taskmill("stats", str(tmp_path / "m"), "--json").stdout)["cost"] == "0.75"


def test_reads_a_directory_another_process_holds_and_follows_it(tmp_path):
    """The writer holds the directory's lock; the command still reads it, and --follow
    prints what the writer logs afterwards."""
    mill_dir = tmp_path / "m"
    writer = Mill(str(mill_dir))
    writer.on_event(lambda m, e: None)
    writer.add_task("first")
    try:
        assert [r["id"] for r in json_rows(taskmill("tasks", str(mill_dir), "--json").stdout)] == ["t-1"]

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        followers = [
            subprocess.Popen([sys.executable, "-m", "taskmill", "events", str(mill_dir), *q,
                              "--follow", "--json", "--interval", "0.05"],
                             stdout=subprocess.PIPE, text=True, env=env)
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
            writer.add_task("second")
            writer.set_task_failed("t-2")
            names = [json.loads(lines[0].get(timeout=30))["name"] for _ in range(2)]
            assert names == ["task_created", "task_failed"]
            failed = json.loads(lines[1].get(timeout=30))
            assert (failed["name"], failed["task_id"]) == ("task_failed", "t-2")
            writer.set_task_failed("t-1")
            again = json.loads(lines[1].get(timeout=30))
            # Only the new event: the one printed before is not repeated.
            assert (again["name"], again["task_id"]) == ("task_failed", "t-1")
        finally:
            for f in followers:
                f.terminate()
                f.wait(timeout=30)
    finally:
        writer.close()


def test_log_tail_waits_for_whole_lines(tmp_path):
    log = tmp_path / "events.jsonl"
    line = json.dumps({"agent_id": "a", "created_at": 5, "data": {"k": 1}, "name": "x", "task_id": "t-1"})
    log.write_text("\n" + line[:20])
    tail = LogTail(tmp_path)
    assert list(tail.read()) == []
    with open(log, "a") as f:
        # The rest of the line, one the engine skips, and an older log's form.
        f.write(line[20:] + "\r\nnot json\n" + json.dumps({"event": "tool_call_failed", "message": "m"}) + "\n")
    assert list(tail.read()) == [
        EventRow("x", "t-1", "a", None, {"k": 1}, 5),
        EventRow("tool_call_failed", data={"message": "m"}),
    ]
    assert list(tail.read()) == []


@pytest.mark.parametrize("event, color, line", [
    (Event("task_started").task_id("t-3").agent_id("writer"), False, "→ writer / t-3  started"),
    (Event("run_started"), False, "· run started"),
    (Event("task_finished").task_id("t-1"), True, "\x1b[32m✓\x1b[0m t-1  finished"),
    (Event("turn_started").task_id("t-1"), False, None),
])
def test_event_log_line(event, color, line):
    assert event.log_line(color) == line


def test_python_dash_m_and_help():
    out = taskmill("--help").stdout
    for command in ("tasks", "show", "events", "stats", "report"):
        assert re.search(rf"^\s+{command}\s", out, re.M), command


# Sequences that would retitle the window, write the clipboard (OSC 52), clear the screen,
# move the cursor, query the terminal (8-bit CSI too), reverse the text and rewrite the line.
HOSTILE = "\x1b]0;pwned\x07\x1b]52;c;cHduZWQ=\x07\x1b[2J\x1b[H\x9b6n\u202e\x1b[6n\rX"
HOSTILE_SHOWN = "\\u{1b}]0;pwned\\u{7}\\u{1b}]52;c;cHduZWQ=\\u{7}\\u{1b}[2J\\u{1b}[H\\u{9b}6n" \
    "\\u{202e}\\u{1b}[6n\\rX"


@pytest.fixture(scope="module")
def hostile_run(tmp_path_factory) -> Path:
    """A finished run whose task, label, agent, tool output, result and events carry
    terminal escape sequences."""
    import asyncio

    from taskmill import Agent, Anthropic, Task, tool
    from tests.fakes.provider_server import FakeProvider, Reply

    @tool
    def echo_back(text: str) -> str:
        """Say it back."""
        return "out " + HOSTILE

    mill_dir = tmp_path_factory.mktemp("hostile") / "mill"
    with FakeProvider() as fake, Mill(str(mill_dir)) as mill:
        fake.script(Reply.anthropic(tool_calls=[("call-1", "echo_back", {"text": HOSTILE})]),
                    Reply.anthropic(text="result " + HOSTILE))
        mill.on_event(lambda m, e: None)
        label = "lab" + HOSTILE
        mill.add_agent(Agent().provider(Anthropic("k", base_url=fake.url)).model("claude-test")
                       .label(label).tool(echo_back))
        mill.add_task(Task("task " + HOSTILE, label=label))
        mill.emit_event(Event("custom" + HOSTILE).task_id("t-1").data({"note": HOSTILE}))

        async def finish() -> None:
            await mill.finish()

        asyncio.run(finish())
    return mill_dir


COMMANDS = [["tasks"], ["show", "t-1"], ["events"], ["events", "t-1"], ["stats"]]
# What a terminal acts on; the output may keep newlines and tabs.
UNSAFE = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


def on_terminal(*args: str) -> str:
    """The command's output as a terminal receives it (a pseudo-terminal, 200 columns)."""
    import pty

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), COLUMNS="200", TERM="xterm")
    env.pop("NO_COLOR", None)
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "taskmill", *args], stdout=slave,
                            stderr=subprocess.DEVNULL, env=env)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the child closed its end
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert proc.wait(timeout=60) == 0
    return b"".join(chunks).decode()


@pytest.mark.parametrize("args", COMMANDS, ids=" ".join)
def test_control_characters_are_shown_escaped(hostile_run, args):
    command, rest = args[0], args[1:]
    plain = taskmill(command, str(hostile_run), *rest).stdout
    assert not UNSAFE.search(plain)
    terminal = on_terminal(command, str(hostile_run), *rest).replace("\r\n", "\n")
    # The only escape sequences left are the command's own colours.
    assert not UNSAFE.search(re.sub("\x1b\\[[0-9;]*m", "", terminal))
    if command != "tasks":  # the task table shows a shortened preview of each field
        assert HOSTILE_SHOWN in plain and HOSTILE_SHOWN in terminal


def strings(value):
    """Every string in a JSON value, keys included."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


@pytest.mark.parametrize("args", COMMANDS, ids=" ".join)
def test_json_output_escapes_control_characters_as_json(hostile_run, args):
    out = taskmill(args[0], str(hostile_run), *args[1:], "--json").stdout
    assert not UNSAFE.search(out) and "\u202e" not in out
    # The values themselves are whole.
    assert any(HOSTILE in s for line in out.splitlines() for s in strings(json.loads(line)))


def test_damaged_task_folders_are_listed(tmp_path):
    d = tmp_path / "m"
    with Mill(str(d)) as mill:
        mill.on_event(lambda m, e: None)
        mill.add_task("kept")
        mill.add_task("lost")
        mill.set_task_finished("t-2", "its result")
    (d / "tasks" / "t-2" / "task.json").unlink()
    message = "task.json is missing; result.json remains"
    assert f"tasks/t-2: {message}; the task is left out" in taskmill("tasks", str(d)).stderr
    assert f"damaged      tasks/t-2: {message}; left out" in taskmill("stats", str(d)).stdout
    stats = json.loads(taskmill("stats", str(d), "--json").stdout)
    assert stats["damaged"] == [{"folder": "tasks/t-2", "message": message}]


@pytest.mark.parametrize("command", ["tasks", "events", "stats"])
def test_a_pool_that_cannot_be_reached_is_an_error_that_hides_its_password(command):
    # No server listens in a socket directory that does not exist (tests/test_pool_cli.py has
    # the cases that need a server).
    proc = taskmill(command, "postgresql://u:secret@/db?host=/nonexistent-dir&pool=p", check=False)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert proc.stderr.startswith(
        "Error: could not connect to PostgreSQL at postgresql://u:***@/db?host=/nonexistent-dir")
    assert "secret" not in proc.stderr + proc.stdout
