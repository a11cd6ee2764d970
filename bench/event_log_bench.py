"""A Mill that ran for months: 100,000 tasks and 1,000,000 events, and what reading it costs.

Writes a Mill directory directly (task folders and an event log with the line shapes a real
run writes: model requests with usage, tool calls, retries, failures, labels), then times
each operation in a fresh child process and reports its peak memory. Every time is also
given against a yardstick measured in the same run on the same log: a plain Python loop
that `json.loads` every line.

    PYTHONPATH=build/release/python .venv/bin/python bench/event_log_bench.py
    ... --tasks 1000000 --events 10000000     # ten times the data

The directory is kept between runs (under --dir) and made again only when its size
changes; the caches the Mill keeps beside the log are removed before the "first open".
Prints a table; asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

AGENTS = 8
MODELS = ("claude-sonnet-4-5", "gpt-4.1-mini")
TOOLS = ("read_file", "grep", "run_tests", "fetch")


def generate(root: Path, n_tasks: int, n_events: int) -> None:
    """Writes tasks/<id>/{task.json,replies.jsonl,result.json} and events.jsonl.

    Agents work several tasks at once, so the log interleaves them as a real run's does.
    Tasks whose events did not fit in `n_events` stay todo; when every task has run first,
    the log is that much shorter (about 10 events a task)."""
    shutil.rmtree(root, ignore_errors=True)
    (root / "tasks").mkdir(parents=True)
    clock = [1_760_000_000_000]
    lines: list[str] = []
    status: dict[int, tuple[str, str | None]] = {}

    def ev(agent: str, name: str, tid: str, data: str = "{}", label: str | None = None) -> None:
        clock[0] += 3
        lab = f',"label":"{label}"' if label is not None else ""
        lines.append(f'{{"agent_id":"{agent}","created_at":{clock[0]},"data":{data}{lab},'
                     f'"name":"{name}","task_id":"{tid}"}}\n')

    def script(i: int) -> list[tuple]:
        """The events of task i after its creation, in order."""
        tid = f"t-{i}"
        agent = f"agent-{i % AGENTS + 1}"
        label = "review" if i % 7 == 0 else None
        model = MODELS[i % len(MODELS)]
        tool = TOOLS[i % len(TOOLS)]
        out: list[tuple] = [(agent, "task_started", tid, "{}", label),
                            (agent, "turn_started", tid, "{}", label),
                            (agent, "request_started", tid, f'{{"model":"{model}"}}', label)]
        if i % 25 == 0:
            out.append((agent, "request_retried", tid,
                        f'{{"attempt":1,"kind":"rate_limited","max_attempts":10,"message":'
                        f'"HTTP error (status 429): slow down (retryable: true)","model":"{model}"}}',
                        label))
        if i % 50 == 1:
            out.append((agent, "request_failed", tid,
                        f'{{"kind":"authentication_failed","message":"Authentication failed: '
                        f'bad key","model":"{model}"}}', label))
            out.append((agent, "task_failed", tid, "{}", label))
            return out
        usage = f'{{"input_tokens":{900 + i % 400},"output_tokens":{40 + i % 60}}}'
        out.append((agent, "request_finished", tid,
                    f'{{"finish_reason":"tool_use","model":"{model}","usage":{usage}}}', label))
        out.append((agent, "tool_call_started", tid,
                    f'{{"call_id":"call-{i}","input":{{"path":"src/module_{i % 977}.py"}},'
                    f'"tool_name":"{tool}"}}', label))
        out.append((agent, "tool_call_finished", tid,
                    f'{{"call_id":"call-{i}","output":"def handler_{i}(event):\\n    return '
                    f'event.data  # {i % 10007} lines","tool_name":"{tool}"}}', label))
        out.append((agent, "request_started", tid, f'{{"model":"{model}"}}', label))
        out.append((agent, "request_finished", tid,
                    f'{{"finish_reason":"end_turn","model":"{model}","usage":{usage}}}', label))
        out.append((agent, "task_finished", tid, f'"summary of task {i}: done"', label))
        return out

    ev("", "run_started", "")
    queued = 0
    working: list[list[tuple]] = []
    started: dict[str, int] = {}
    next_task = 1
    while len(lines) < n_events - 1 and (next_task <= n_tasks or working):
        # Tasks are added in batches as the run goes on, a little ahead of the agents.
        if queued < AGENTS and next_task <= n_tasks:
            for i in range(next_task, min(next_task + 64, n_tasks + 1)):
                label = "review" if i % 7 == 0 else None
                ev("user", "task_created", f"t-{i}", "{}", label)
                status[i] = ("todo", None)
                working.append(script(i))
                queued += 1
            next_task += 64
        # Each of the in-flight tasks moves one step.
        for steps in working[:AGENTS]:
            agent, name, tid, data, label = steps.pop(0)
            ev(agent, name, tid, data, label)
            i = int(tid[2:])
            if name == "task_started":
                started[tid] = clock[0]
                status[i] = ("in_progress", agent)
            elif name in ("task_finished", "task_failed"):
                status[i] = (name[5:], agent)
            if len(lines) >= n_events - 1:
                break
        done = [s for s in working[:AGENTS] if not s]
        queued -= len(done)
        working = [s for s in working if s]
    ev("", "run_finished", "", '{"outcome":"drained"}')
    with open(root / "events.jsonl", "w") as f:
        f.writelines(lines)

    base = 1_760_000_000_000
    for i in range(1, n_tasks + 1):
        st, agent = status.get(i, ("todo", None))
        folder = root / "tasks" / f"t-{i}"
        folder.mkdir()
        t0 = base + i
        record = {"task": f"Review src/module_{i % 977}.py and summarise what handler_{i} does.",
                  "id": f"t-{i}", "status": st, "reporter": "user", "assignee": agent,
                  "created_at": t0, "started_at": t0 + 5 if st != "todo" else None,
                  "finished_at": t0 + 90 if st == "finished" else None,
                  "failed_at": t0 + 90 if st == "failed" else None}
        if i % 7 == 0:
            record = {"task": record["task"], "label": "review", **{k: v for k, v in record.items()
                                                                       if k != "task"}}
        (folder / "task.json").write_text(json.dumps(record, indent=2))
        if st == "todo":
            continue
        replies = [
            {"author": "system", "content": [{"type": "text", "text": ""}], "created_at": t0 + 6},
            {"author": "user", "content": [{"type": "text", "text": record["task"]}],
             "created_at": t0 + 6},
        ]
        if st == "finished":
            replies += [
                {"author": "assistant", "content": [{"type": "tool_use", "id": f"call-{i}",
                 "name": TOOLS[i % len(TOOLS)], "input": {"path": f"src/module_{i % 977}.py"}}],
                 "created_at": t0 + 40},
                {"author": "user", "content": [{"type": "tool_result", "tool_use_id": f"call-{i}",
                 "content": f"def handler_{i}(event):\n    return event.data",
                 "succeeded": True}], "created_at": t0 + 41},
                {"author": "assistant", "content": [{"type": "text",
                 "text": f"summary of task {i}: done"}], "created_at": t0 + 89},
            ]
            (folder / "result.json").write_text(json.dumps(f"summary of task {i}: done"))
        with open(folder / "replies.jsonl", "w") as f:
            for r in replies:
                f.write(json.dumps(r, separators=(",", ":")) + "\n")


# ---------------------------------------------------------------------------------------
# Measuring in child processes

PRELUDE = """
import json, os, resource, sys, time
def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
"""


def child(code: str) -> dict:
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                         capture_output=True, text=True, env=os.environ)
    if out.returncode != 0:
        raise SystemExit(f"child failed:\n{code}\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def command(args: list[str]) -> dict:
    """Runs the `taskmill` command; its time and peak memory."""
    start = time.perf_counter()
    with open(os.devnull, "w") as null:
        p = subprocess.Popen([sys.executable, "-m", "taskmill", *args], stdout=null,
                             stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"taskmill {' '.join(args)} failed: {p.stderr.read().decode()}")
    return {"seconds": time.perf_counter() - start, "peak_mb": usage.ru_maxrss / 1024}


class Rows(list):
    """Rows printed as they are measured: a slow step shows the ones before it."""

    def __init__(self) -> None:
        super().__init__()
        self.yard = 0.0
        print(f"{'operation':44} {'time':>10} {'x scan':>8} {'peak MB':>8} {'rss MB':>7}  note",
              flush=True)

    def append(self, row: tuple[str, dict]) -> None:
        super().append(row)
        label, r = row
        t = r.get("seconds")
        if not self.yard:
            self.yard = t
        cells = [f"{t * 1000:8.1f}ms" if t is not None and t < 1 else
                 (f"{t:9.2f}s" if t is not None else " " * 10),
                 f"{t / self.yard:8.4f}" if t is not None else " " * 8,
                 f"{r['peak_mb']:8.0f}" if "peak_mb" in r else " " * 8,
                 f"{r['rss_mb']:7.0f}" if "rss_mb" in r else " " * 7]
        print(f"{label:44} {' '.join(cells)}  {r.get('note', '')}", flush=True)


def measure(root: Path, task_id: str, name: str, report: bool,
            keep_caches: bool = False) -> list[tuple[str, dict]]:
    log = root / "events.jsonl"
    rows: list[tuple[str, dict]] = Rows()
    rows.append(("yardstick: json.loads every line", child(f"""
        start = time.perf_counter()
        n = 0
        with open({str(log)!r}, "rb") as f:
            for line in f:
                json.loads(line)
                n += 1
        print(json.dumps({{"seconds": time.perf_counter() - start, "note": f"{{n}} lines"}}))
    """)))
    cache = root / "cache"
    if not keep_caches:
        shutil.rmtree(cache, ignore_errors=True)
    open_code = f"""
        from taskmill import Mill
        start = time.perf_counter()
        m = Mill({str(root)!r})
        print(json.dumps({{"seconds": time.perf_counter() - start, "peak_mb": peak_mb()}}))
    """
    if not keep_caches:
        rows.append(("open the directory (no caches yet)", child(open_code)))
    rows.append(("open the directory", child(open_code)))
    rows.append(("open_readonly", child(f"""
        from taskmill import Mill
        start = time.perf_counter()
        m = Mill.open_readonly({str(root)!r})
        print(json.dumps({{"seconds": time.perf_counter() - start, "peak_mb": peak_mb()}}))
    """)))
    queries = [
        ("find_events on one task id", "find_events", f"event.task_id = {task_id}"),
        ("find_events on a task query", "find_events", task_id),
        ("find_events on an event name", "find_events", f"event.name = {name}"),
        ("find_tasks on one task id", "find_tasks", task_id),
        ("find_event, first of a name", "find_event", f"event.name = {name}"),
    ]
    out = child(f"""
        from taskmill import Mill
        m = Mill({str(root)!r})
        after_open = rss_mb()
        results = []
        for label, method, q in {queries!r}:
            getattr(m, method)(q)  # the first call may load what later ones keep
            best = None
            for _ in range(3):
                start = time.perf_counter()
                found = getattr(m, method)(q)
                took = time.perf_counter() - start
                best = took if best is None else min(best, took)
            n = len(found) if isinstance(found, list) else int(found is not None)
            results.append([label, best, n])
        print(json.dumps({{"queries": results, "after_open_mb": after_open, "rss_mb": rss_mb(),
                          "peak_mb": peak_mb()}}))
    """)
    for label, seconds, n in out["queries"]:
        rows.append((label, {"seconds": seconds, "note": f"{n} found (best of 3)"}))
    rows.append(("resident after open and those queries",
                 {"rss_mb": out["rss_mb"], "peak_mb": out["peak_mb"],
                  "note": f"{out['after_open_mb']:.0f} MB after open"}))
    rows.append((f"taskmill events DIR {task_id}", command(["events", str(root), task_id])))
    rows.append(("taskmill events DIR (whole log)", command(["events", str(root)])))
    rows.append((f"taskmill show DIR {task_id}", command(["show", str(root), task_id])))
    rows.append(("taskmill stats DIR", command(["stats", str(root)])))
    if report:
        page = root.parent / "event-log-bench-report.html"
        rows.append(("taskmill report DIR", command(["report", str(root), "-o", str(page)])))
        page.unlink(missing_ok=True)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tasks", type=int, default=100_000)
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                      "taskmill-event-log-bench"))
    parser.add_argument("--keep-caches", action="store_true",
                        help="Leave cache/ as an earlier run left it (skips the first open, "
                             "which reads every task folder).")
    parser.add_argument("--no-report", action="store_true",
                        help="Leave out `taskmill report`, which renders every task's page.")
    args = parser.parse_args()
    root = Path(args.dir) / f"mill-{args.tasks}-{args.events}"
    stamp = root / ".generated"
    if not stamp.exists():
        start = time.perf_counter()
        generate(root, args.tasks, args.events)
        stamp.write_text("")
        print(f"generated {root} in {time.perf_counter() - start:.1f} s")
    size = (root / "events.jsonl").stat().st_size
    with open(root / "events.jsonl", "rb") as f:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    print(f"{args.tasks} tasks, {lines} events, events.jsonl {size / 2**20:.0f} MB")
    task_id = f"t-{min(77_777, args.tasks)}"
    measure(root, task_id, "tool_call_started", not args.no_report, args.keep_caches)


if __name__ == "__main__":
    main()
