"""The `taskmill` command: a Mill directory's or pool's tasks, conversations, events and
figures.

Everything here reads the directory without taking its lock (a pool through a read-only
Mill on it), so it works beside the processes that run it. On a terminal the output is coloured and tabulated; piped, it is
plain text, and `--json` gives one JSON object per line (one object for `stats`).
"""

from __future__ import annotations

import json
import os
import re
import sys
import time
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Iterable, NoReturn

import click

from . import __version__
from . import _runview as rv

# Poll bounds for --follow: quick when the log is small, slower when reopening it costs.
_MIN_POLL = 0.25
_MAX_POLL = 5.0

_STATUS_STYLES = {"todo": "white", "in_progress": "yellow", "finished": "green", "failed": "red"}


# What a terminal would act on rather than show: C0 controls but tab and newline, DEL, the C1
# controls (0x9b alone starts a sequence on some terminals), and the bidirectional controls
# that reorder the text after them. Task text, tool output, results and agent names come from
# models and programs, so none of it reaches the screen as it is.
_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u200e\u200f\u202a-\u202e\u2066-\u2069]")
# The same in JSON output: json.dumps escapes only the C0 controls. These characters occur only
# inside strings, so escaping them in the dumped text keeps it the same JSON.
_JSON_UNSAFE = re.compile("[\x7f-\x9f\u200e\u200f\u202a-\u202e\u2028\u2029\u2066-\u2069]")


def _escape_control(match: re.Match[str]) -> str:
    c = match.group()
    return "\\r" if c == "\r" else f"\\u{{{ord(c):x}}}"


def _printable(text: str) -> str:
    """`text` with every character a terminal would act on shown as an escape (`\\u{1b}`,
    `\\r`); newlines and tabs stay."""
    return _CONTROL.sub(_escape_control, text)


def _is_terminal() -> bool:
    return sys.stdout.isatty()


def _console() -> Any:
    from rich.console import Console

    return Console(highlight=False, soft_wrap=False)


def _check_query(query: str | None) -> None:
    try:
        rv.compile_query(query)
    except ValueError as e:
        raise click.BadParameter(str(e), param_hint="QUERY") from None


def _load(mill_dir: str, query: str | None = None, replies: bool = False,
          keep_open: bool = False) -> rv.RunView:
    _check_query(query)
    try:
        return rv.RunView(mill_dir, query, replies=replies, keep_open=keep_open)
    except rv.NotAMillDirectory as e:
        raise click.BadParameter(str(e), param_hint="DIR") from None
    except (RuntimeError, OSError, ValueError) as e:
        # A directory whose records do not read: the engine's text names the file (and may
        # quote what it read). A pool that cannot be opened (no server, no such database, a
        # wrong password): the engine's text shows its URL without the password.
        text = _one_line(str(e)) if rv.is_pool_url(mill_dir) else _printable(str(e))
        raise click.ClickException(text) from None


def _one_line(text: str) -> str:
    """An error's text for the one line of a failed command (libpq's run over several)."""
    return _printable(" ".join(text.split()))


def _json_line(value: Any) -> None:
    text = json.dumps(value, ensure_ascii=False, sort_keys=False)
    click.echo(_JSON_UNSAFE.sub(lambda m: f"\\u{ord(m.group()):04x}", text))


def _plain_table(headers: list[str], rows: list[list[str]]) -> None:
    """Columns padded to their widest cell, two spaces apart; the last one is not padded."""
    rows = [[_printable(c) for c in row] for row in rows]
    widths = [len(h) for h in headers]
    for row in rows:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(cell))
    for row in [headers, *rows]:
        cells = [c.ljust(widths[i]) if i < len(row) - 1 else c for i, c in enumerate(row)]
        click.echo("  ".join(cells).rstrip())


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(version=__version__, message="taskmill %(version)s")
def cli() -> None:
    """See what a Mill directory or pool holds: tasks, conversations, events and figures;
    copy a Mill into a PostgreSQL pool and back.

    DIR|URL is the Mill's directory (`.taskmill` unless the program chose another) or
    the postgresql:// URL of its pool (with `pool=NAME`). It is only read, never locked,
    so these commands work while a run is going (`copy` excepted). QUERY is an MQL query
    such as `task.status = failed` or `t-3`.
    """


# -- tasks ------------------------------------------------------------------------------


@cli.command()
@click.argument("mill_dir", metavar="DIR|URL")
@click.argument("query", required=False)
@click.option("--json", "as_json", is_flag=True, help="One JSON object per task.")
def tasks(mill_dir: str, query: str | None, as_json: bool) -> None:
    """List tasks: id, label, status, assignee, tokens, duration and result."""
    view = _load(mill_dir, query)
    if as_json:
        for t in view.tasks:
            _json_line(view.task_row(t))
        return
    cost = view.has_cost
    headers = ["ID", "LABEL", "STATUS", "ASSIGNEE", "TOKENS IN/OUT"]
    if cost:
        headers.append("COST")
    headers += ["DURATION", "RESULT"]
    rows: list[list[str]] = []
    # Piped rows stay short; a terminal's width decides below.
    width = 200 if _is_terminal() else 60
    for t in view.tasks:
        u = view.usage(t.get_id())
        row = [t.get_id(), t.get_label() or "", t.get_status() + (" (cancelled)" if t.is_cancelled() else ""),
               t.get_assignee() or "", f"{u.input_tokens}/{u.output_tokens}" if u.requests else ""]
        if cost:
            row.append(rv.format_cost(u.cost) if u.cost is not None else "")
        row.append(rv.format_duration(rv.task_duration_ms(t, view.read_at)))
        result = t.get_result()
        if result is not None:
            row.append(rv.preview(result, width))
        elif t.is_failed():
            row.append(rv.preview(view.task_failure_reason(t), width))
        else:
            row.append("")
        rows.append([_printable(c) for c in row])
    if not _is_terminal():
        _plain_table(headers, rows)
        return
    from rich.table import Table
    from rich.text import Text

    console = _console()
    widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(headers)]
    # One line per task: only the result column gives way to a narrow terminal.
    room = max(console.width - sum(widths[:-1]) - 2 * (len(headers) - 1), 12)
    table = Table(box=None, header_style="bold", pad_edge=False, padding=(0, 1))
    for h, w in zip(headers, widths):
        table.add_column(h, no_wrap=True, width=min(w, room) if h == "RESULT" else w,
                         justify="right" if h in ("TOKENS IN/OUT", "COST", "DURATION") else "left")
    for t, row in zip(view.tasks, rows):
        row[-1] = rv.preview(row[-1], room)
        cells = [Text(c) for c in row]
        cells[2].stylize(_STATUS_STYLES.get(t.get_status(), ""))
        if t.is_failed() and t.get_result() is None:
            cells[-1].stylize("red")
        table.add_row(*cells)
    console.print(table)
    if not view.tasks:
        console.print(Text("no tasks", style="dim"))


# -- show -------------------------------------------------------------------------------


class _Printer:
    """Lines with an optional style: rich on a terminal, plain text otherwise."""

    def __init__(self) -> None:
        self.console = _console() if _is_terminal() else None

    def line(self, text: str = "", style: str = "") -> None:
        text = _printable(text)
        if self.console is None:
            click.echo(text)
        else:
            from rich.text import Text

            self.console.print(Text(text, style=style))

    def rule(self, title: str) -> None:
        title = _printable(title)
        if self.console is None:
            click.echo(f"--- {title} ---")
        else:
            self.console.rule(title, align="left", style="dim")


def _clip(text: str, max_lines: int | None) -> tuple[str, int]:
    """At most `max_lines` lines of `text`, and how many were left out."""
    if max_lines is None:
        return text, 0
    lines = text.splitlines()
    if len(lines) <= max_lines:
        return text, 0
    return "\n".join(lines[:max_lines]), len(lines) - max_lines


def _indent(text: str, prefix: str = "  ") -> str:
    return "\n".join(prefix + line for line in text.splitlines()) if text else prefix.rstrip()


@cli.command()
@click.argument("mill_dir", metavar="DIR|URL")
@click.argument("task_id", metavar="TASK")
@click.option("--json", "as_json", is_flag=True,
              help="The task, its replies and its errors as one JSON object.")
@click.option("--full", is_flag=True, help="Show tool outputs whole, not their first 20 lines.")
def show(mill_dir: str, task_id: str, as_json: bool, full: bool) -> None:
    """Show one task: its content, the conversation with tool calls and results, its
    errors and its result."""
    # Only that task is read, with its events, when its id can be said in MQL.
    view = _load(mill_dir, f'task.id = "{task_id}"' if '"' not in task_id else None, replies=True)
    task = next((t for t in view.tasks if t.get_id() == task_id), None)
    if task is None:
        raise click.BadParameter(f"no task {task_id} in {view.location}", param_hint="TASK")
    if as_json:
        row = view.task_row(task)
        row["task"] = task.get_task()
        row["replies"] = [
            {"author": r.get_author(), "created_at": r.get_created_at(),
             "content": [{"type": c.get_kind(), **c.get_data()} for c in r.get_content()]}
            for r in task.get_replies()
        ]
        row["error_events"] = [rv.EventRow.from_event(e).to_json() for e in task.get_errors()]
        _json_line(row)
        return
    max_lines = None if full else 20
    p = _Printer()
    status = task.get_status() + (" (cancelled)" if task.is_cancelled() else "")
    head = f"{task.get_id()}  {status}"
    if task.get_label():
        head += f"  label {task.get_label()}"
    p.line(head, "bold " + _STATUS_STYLES.get(task.get_status(), ""))
    who = f"reported by {task.get_reporter() or '?'}"
    if task.get_assignee():
        who += f", assigned to {task.get_assignee()}"
    p.line(who, "dim")
    times = [f"created {rv.format_time(task.get_created_at())}"]
    started = task.get_started_at()
    if started:
        times.append(f"started {rv.format_time(started)}")
    end = rv.task_end(task)
    if end:
        times.append(f"{'finished' if task.is_finished() else 'failed'} {rv.format_time(end)}")
    duration = rv.format_duration(rv.task_duration_ms(task, view.read_at))
    if duration:
        times.append(f"took {duration}")
    p.line(", ".join(times), "dim")
    u = view.usage(task.get_id())
    if u.requests:
        usage = f"{u.requests} requests, {u.input_tokens} input and {u.output_tokens} output tokens"
        if u.cost is not None:
            usage += f", {rv.format_cost(u.cost)}"
        p.line(usage, "dim")
    p.line()
    p.rule("task")
    p.line(rv.value_text(task.get_task()) if isinstance(task.get_task(), str)
           else json.dumps(task.get_task(), indent=2, ensure_ascii=False))
    for reply in task.get_replies():
        p.line()
        p.rule(f"{reply.get_author()}  {rv.format_time(reply.get_created_at())}")
        for block in reply.get_content():
            _show_block(p, block.get_kind(), block.get_data(), max_lines)
    if task.get_errors():
        p.line()
        p.rule("errors")
        for e in task.get_errors():
            error = rv.EventRow.from_event(e)
            p.line(f"{rv.format_time(error.created_at)}  {rv.failure_reason(error)}", "red")
    if task.get_result() is not None:
        p.line()
        p.rule("result")
        result = task.get_result()
        p.line(result if isinstance(result, str) else json.dumps(result, indent=2, ensure_ascii=False),
               "green")
    elif task.is_failed():
        p.line()
        p.rule("failure")
        p.line(view.task_failure_reason(task), "red")


def _show_block(p: _Printer, kind: str, data: dict[str, Any], max_lines: int | None) -> None:
    if kind == "text":
        text = data.get("text", "")
        p.line(text or "(empty)", "" if text else "dim")
    elif kind == "tool_use":
        p.line(f"→ {data.get('name')} [{data.get('id')}]", "bold cyan")
        p.line(_indent(json.dumps(data.get("input"), indent=2, ensure_ascii=False)), "cyan")
    elif kind == "tool_result":
        ok = data.get("succeeded", True)
        title = f"← {'ok' if ok else 'failed'} [{data.get('tool_use_id')}]"
        approval = rv.approval_text(data.get("approval"))
        if approval is not None:
            if approval.startswith("waiting"):
                p.line(f"← {approval} [{data.get('tool_use_id')}]", "bold yellow")
                return
            title += f"  {approval}"
        if data.get("path"):
            title += f"  full output: {data['path']}"
        p.line(title, "bold " + ("green" if ok else "red"))
        text, hidden = _clip(str(data.get("content", "")), max_lines)
        p.line(_indent(text), "" if ok else "red")
        if hidden:
            p.line(f"  … {hidden} more lines (--full shows them)", "dim")
    elif kind == "thinking":
        p.line(_indent(data.get("thinking", ""), "  ┆ "), "dim italic")
    elif kind == "redacted_thinking":
        p.line("  ┆ (redacted thinking)", "dim italic")
    else:
        p.line(rv.compact_json(data))


# -- events -----------------------------------------------------------------------------


def _event_key(e: rv.EventRow) -> tuple[Any, ...]:
    return (e.created_at, e.name, e.task_id, e.agent_id, e.label, rv.compact_json(e.data))


def _event_printer(as_json: bool) -> Callable[[rv.EventRow], None]:
    color = _is_terminal() and "NO_COLOR" not in os.environ

    def emit(e: rv.EventRow) -> None:
        if as_json:
            _json_line(e.to_json())
            return
        line = e.log_line(color)
        if line is None:
            line = e.summary()
        # Only the engine's colour code around the symbol is let through.
        code = ""
        if color and line.startswith("\x1b["):
            symbol, reset, rest = line.partition("\x1b[0m")
            code, line = symbol + reset, rest
        line = code + _printable(line)
        stamp = rv.format_time(e.created_at)
        if color:
            stamp = f"\x1b[90m{stamp}\x1b[0m"
        click.echo(f"{stamp}  {line}", color=color)

    return emit


def _query_events(source: Path | str | Any, query: str) -> list[rv.EventRow]:
    """The events `query` selects, from a directory opened for the call or a Mill kept open."""
    from _taskmill import Mill

    if isinstance(source, (Path, str)):
        with Mill.open_readonly(str(source)) as mill:
            return [rv.EventRow.from_event(e) for e in mill.find_events(query)]
    return [rv.EventRow.from_event(e) for e in source.find_events(query)]


@cli.command()
@click.argument("mill_dir", metavar="DIR|URL")
@click.argument("query", required=False)
@click.option("--follow", "-f", is_flag=True, help="Keep printing events as they are logged.")
@click.option("--json", "as_json", is_flag=True, help="One JSON object per event, as logged.")
@click.option("--interval", type=click.FloatRange(min=0.05), default=_MIN_POLL, show_default=True,
              help="Seconds between looks at the log with --follow.")
def events(mill_dir: str, query: str | None, follow: bool, as_json: bool, interval: float) -> None:
    """Print the event log, or the events a query selects; with --follow, keep printing
    new ones as the running processes log them."""
    _check_query(query)
    try:
        source = rv.check_location(mill_dir)
    except rv.NotAMillDirectory as e:
        raise click.BadParameter(str(e), param_hint="DIR") from None
    emit = _event_printer(as_json)
    try:
        if isinstance(source, str):
            _follow_pool(source, query, emit, follow, interval)
        elif rv.compile_query(query) is None:
            _follow_log(rv.LogTail(source), emit, follow, interval)
        else:
            tail = rv.LogTail(source)
            _follow_query(lambda: _query_events(source, query or ""), tail.size, emit, follow,
                          interval)
    except KeyboardInterrupt:
        sys.exit(130)


def _follow_pool(url: str, query: str | None, emit: Callable[[rv.EventRow], None], follow: bool,
                 interval: float) -> None:
    """A pool's log (or a query's events) through one read-only Mill on it; with follow, its
    log is read on by sequence number, so no event that commits late is missed."""
    from _taskmill import Mill

    try:
        mill = Mill.open_readonly(url)
    except (RuntimeError, OSError, ValueError) as e:
        raise click.ClickException(_one_line(str(e))) from None
    with mill:
        tail = rv.PoolTail(mill)
        if rv.compile_query(query) is None:
            _follow_log(tail, emit, follow, interval)
            return
        # The selection is made again whenever the log has grown: its "size" is the number
        # of its last event.
        def grown() -> int:
            while True:
                before = tail.offset
                for _ in tail.read():
                    pass
                if tail.offset == before:
                    return tail.offset

        _follow_query(lambda: _query_events(mill, query or ""), grown, emit, follow, interval)


def _follow_log(tail: rv.LogTail | rv.PoolTail, emit: Callable[[rv.EventRow], None],
                follow: bool, interval: float) -> None:
    """The whole log straight from the file (or the pool), then its new events as they
    come."""
    while True:
        before = tail.offset
        try:
            for row in tail.read():
                emit(row)
        except (RuntimeError, OSError) as e:
            # A pool's server gone: while following, look again next time.
            if not follow:
                raise click.ClickException(_one_line(str(e))) from None
            time.sleep(interval)
            continue
        if tail.offset != before:
            continue  # a large log is read in several steps; no pause between them
        if not follow:
            return
        sys.stdout.flush()
        time.sleep(interval)


def _follow_query(select: Callable[[], list[rv.EventRow]], size: Callable[[], int],
                  emit: Callable[[rv.EventRow], None], follow: bool, interval: float) -> None:
    """The selected events; with follow, the selection is made again whenever the log
    grows (`size` changes), and the events not printed before are printed.

    A selection over tasks lists events grouped per task, so new ones are not simply at
    its end: what was printed is kept as a multiset and subtracted."""
    printed: Counter[tuple[Any, ...]] = Counter()
    pause = interval
    last = -1
    while True:
        try:
            now = size()
        except (RuntimeError, OSError) as e:
            if not follow:
                raise click.ClickException(_one_line(str(e))) from None
            time.sleep(pause)
            continue
        if now != last:
            last = now
            started = time.monotonic()
            try:
                rows = select()
            except RuntimeError as e:
                if not follow:
                    raise click.ClickException(_one_line(str(e))) from None
                # A directory caught mid-change by its writer: look again next time.
                last = -1
                time.sleep(pause)
                continue
            seen: Counter[tuple[Any, ...]] = Counter()
            for row in rows:
                key = _event_key(row)
                seen[key] += 1
                if seen[key] > printed[key]:
                    printed[key] += 1
                    emit(row)
            # Reopening a large directory is not free: look less often when it is slow.
            pause = min(max(interval, 4 * (time.monotonic() - started)), _MAX_POLL)
        if not follow:
            return
        sys.stdout.flush()
        time.sleep(pause)


# -- stats ------------------------------------------------------------------------------


@cli.command()
@click.argument("mill_dir", metavar="DIR|URL")
@click.option("--json", "as_json", is_flag=True, help="The figures as one JSON object.")
def stats(mill_dir: str, as_json: bool) -> None:
    """Summarise the directory or pool: tasks by status, requests, tokens, tool calls, failures,
    and the figures per agent and per model."""
    view = _load(mill_dir)
    s = view.stats()
    s["damaged"] = view.damaged
    if as_json:
        _json_line(s)
        return
    p = _Printer()
    st = s["statuses"]
    p.line(f"tasks        {s['tasks']} ({st['finished']} finished, {st['failed']} failed, "
           f"{st['in_progress']} in progress, {st['todo']} todo)")
    for d in view.damaged:
        p.line(f"damaged      {d['folder']}: {d['message']}; left out", "red")
    p.line(f"runs         {s['runs']}")
    p.line(f"requests     {s['requests']}")
    p.line(f"tokens       {s['input_tokens']} input, {s['output_tokens']} output")
    if "cost" in s:
        p.line(f"cost         {rv.format_cost(s['cost'])}")
    p.line(f"tool calls   {s['tool_calls']}")
    p.line(f"retries      {s['retries']}")
    failures = ", ".join(f"{n} {k}" for k, n in s["failures"].items()) or "none"
    p.line(f"failures     {failures}", "red" if s["failures"] else "")
    first, last = s["first_task_started_at"], s["last_run_finished_at"]
    if first is not None:
        span = f"first task started {rv.format_time(first)}"
        if last is not None and last >= first:
            span += f", last run finished {rv.format_time(last)} ({rv.format_duration(last - first)})"
        p.line(f"time         {span}")
    for title, table in (("agent", s["agents"]), ("model", s["models"])):
        if not table:
            continue
        p.line()
        headers = [title.upper(), "REQUESTS", "INPUT", "OUTPUT"] + (
            ["COST"] if any("cost" in u for u in table.values()) else [])
        rows = []
        for name, u in table.items():
            row = [name or "?", str(u["requests"]), str(u["input_tokens"]), str(u["output_tokens"])]
            if len(headers) == 5:
                row.append(rv.format_cost(u["cost"]) if "cost" in u else "")
            rows.append(row)
        _plain_table(headers, rows)


# -- report -----------------------------------------------------------------------------


@cli.command()
@click.argument("mill_dir", metavar="DIR|URL")
@click.option("-o", "--output", "output", type=click.Path(dir_okay=False, writable=True),
              default="taskmill-report.html", show_default=True, help="The HTML file to write.")
def report(mill_dir: str, output: str) -> None:
    """Write one self-contained HTML file: a timeline of agents and tasks, tokens and cost,
    failures with their reasons, and every task's conversation."""
    from .report import save_report

    # Conversations are read one at a time as the page is written.
    view = _load(mill_dir, keep_open=True)
    try:
        with view:
            save_report(view, output)
    except OSError as e:
        raise click.ClickException(f"cannot write {output}: {e.strerror or e}") from None
    click.echo(f"wrote {output} ({len(view.tasks)} tasks, {view.event_total} events)")


# -- copy -------------------------------------------------------------------------------


@cli.command("copy")
@click.argument("source")
@click.argument("target")
def copy_mill(source: str, target: str) -> None:
    """Copy a whole Mill from a directory into a PostgreSQL pool, or from a pool into a
    directory.

    One of SOURCE and TARGET is a Mill directory, the other a pool URL such as
    `postgresql://app@db.internal/agents?pool=review`. Tasks keep their ids, records,
    replies and results, and the event log keeps its order; in-progress tasks stay in
    progress, for a worker to take up.

    The target must be empty: a pool that holds no task and no event, or a directory that
    does not exist or is empty. A directory being copied must not be in use by a run.
    Damaged task folders are left out and named; tool output files stay in the directory
    (a pool keeps no files).
    """
    from _taskmill import copy_mill as copy_engine

    from . import UsageError

    try:
        summary = copy_engine(source, target)
    except UsageError as e:
        if e.code == "invalid_argument":  # two directories or two URLs
            raise click.UsageError(_printable(str(e))) from None
        raise click.ClickException(_printable(str(e))) from None
    except (RuntimeError, OSError) as e:
        # The engine's texts show URLs with their password redacted.
        raise click.ClickException(_printable(str(e))) from None
    click.echo(_printable(
        f"copied {summary['source']} to {summary['target']}: {summary['tasks']} tasks, "
        f"{summary['replies']} replies, {summary['results']} results, "
        f"{summary['events']} events"))
    for left in summary["left_out"]:
        click.echo(_printable(f"left out {left['folder']}: {left['message']}"), err=True)
    if summary["outputs_not_copied"]:
        click.echo(f"{summary['outputs_not_copied']} tool output files stay in "
                   f"{_printable(source)} (a pool keeps no files)", err=True)


# -- approvals --------------------------------------------------------------------------


def _pending(mill_dir: str) -> list[Any]:
    from _taskmill import Mill

    try:
        rv.check_dir(mill_dir)
    except rv.NotAMillDirectory as e:
        raise click.BadParameter(str(e), param_hint="DIR") from None
    try:
        with Mill.open_readonly(mill_dir) as mill:
            return list(mill.pending_approvals())
    except (RuntimeError, OSError) as e:
        raise click.ClickException(_printable(str(e))) from None


@cli.command()
@click.argument("mill_dir", metavar="DIR")
@click.option("--json", "as_json", is_flag=True, help="One JSON object per waiting call.")
def approvals(mill_dir: str, as_json: bool) -> None:
    """List the tool calls waiting for a person's approval: task, call id, tool and
    arguments. Decide them with `taskmill approve` or `taskmill deny`."""
    items = _pending(mill_dir)
    if as_json:
        for a in items:
            _json_line({"task_id": a.task_id, "call_id": a.call_id, "tool": a.tool,
                        "arguments": a.arguments, "requested_at": a.requested_at})
        return
    if not items:
        click.echo("no calls wait for approval")
        return
    _plain_table(["TASK", "CALL", "TOOL", "ARGUMENTS", "SINCE"],
                 [[a.task_id, a.call_id, a.tool, json.dumps(a.arguments, ensure_ascii=False),
                   rv.format_time(a.requested_at)] for a in items])


def _decide(mill_dir: str, task_id: str, call_id: str | None, approve: bool,
            reason: str | None, by: str | None) -> None:
    """Decides on the Mill when no process holds the directory; else leaves the decision
    in the task's folder for the holder, which applies it within about a second."""
    import _taskmill
    from _taskmill import IoError, Mill

    post_decision: Callable[..., None] = getattr(_taskmill, "_post_decision")

    waiting = [a for a in _pending(mill_dir) if a.task_id == task_id]
    if call_id is None:
        if len(waiting) != 1:
            calls = ", ".join(a.call_id for a in waiting)
            raise click.UsageError(
                f"task {task_id} has {len(waiting)} calls waiting for approval"
                + (f" ({_printable(calls)}): name one as CALL_ID" if waiting else ""))
        call_id = waiting[0].call_id
    verb = "approved" if approve else "denied"
    try:
        try:
            mill = Mill(mill_dir)
        except IoError as e:
            if getattr(e, "code", None) != "unavailable":
                raise
            if not any(a.call_id == call_id for a in waiting):
                # Checked here, as the holder would: a decision it would drop is refused now.
                raise click.ClickException(
                    _printable(f"call `{call_id}` of task {task_id} is not waiting for approval"))
            post_decision(mill_dir, task_id, call_id, approve, reason, by)
            click.echo(f"{verb} {_printable(call_id)} of {task_id}: left for the process "
                       "that runs the directory")
            return
        with mill:
            if approve:
                mill.approve(task_id, call_id, by=by)
            else:
                mill.deny(task_id, call_id, reason=reason, by=by)
    except (RuntimeError, OSError) as e:
        raise click.ClickException(_printable(str(e))) from None
    click.echo(f"{verb} {_printable(call_id)} of {task_id}")


@cli.command()
@click.argument("mill_dir", metavar="DIR")
@click.argument("task_id")
@click.argument("call_id", required=False)
@click.option("--by", help="Who decides, as the approval_granted event records it.")
def approve(mill_dir: str, task_id: str, call_id: str | None, by: str | None) -> None:
    """Approve a call waiting for approval (the task's only one when CALL_ID is left out):
    the agent runs it once and goes on."""
    _decide(mill_dir, task_id, call_id, True, None, by)


@cli.command()
@click.argument("mill_dir", metavar="DIR")
@click.argument("task_id")
@click.argument("call_id", required=False)
@click.option("--reason", help="Why, as the model reads it.")
@click.option("--by", help="Who decides, as the approval_denied event records it.")
def deny(mill_dir: str, task_id: str, call_id: str | None, reason: str | None,
         by: str | None) -> None:
    """Deny a call waiting for approval (the task's only one when CALL_ID is left out): the
    call does not run, and the model reads the refusal with the reason."""
    _decide(mill_dir, task_id, call_id, False, reason, by)


def main(argv: Iterable[str] | None = None) -> NoReturn:
    """The console script's entry point."""
    try:
        cli.main(args=list(argv) if argv is not None else None, prog_name="taskmill")
    except BrokenPipeError:
        # A reader such as `head` went away: stop quietly, as other tools do.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        sys.exit(1)
    sys.exit(0)
