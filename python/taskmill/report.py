"""One self-contained HTML page about a Mill directory's runs.

The page carries its data, styles and script inline and a content-security policy that
forbids loading anything, so it opens from a file, offline, anywhere. Tables and
conversations are plain HTML; the timeline is drawn by the page's script from the data
embedded beside it.

    from taskmill.report import write_report
    write_report(".taskmill", "report.html")
"""

from __future__ import annotations

import html
import io
import json
import os
import time
from pathlib import Path
from typing import Any, Callable

from . import _runview as rv

__all__ = ["render_report", "write_report"]

# One block of a conversation shows at most this many characters; tool outputs can be
# megabytes, and the page must stay quick to open.
MAX_BLOCK_CHARS = 20_000


def write_report(mill_dir: str | os.PathLike[str], path: str | os.PathLike[str]) -> None:
    """Reads the Mill directory (without its lock) and writes the report to `path`."""
    with rv.RunView(mill_dir, replies=False, keep_open=True) as view:
        save_report(view, path)


def save_report(view: rv.RunView, path: str | os.PathLike[str]) -> None:
    """Writes the report of what `view` read to `path`, replacing it whole: a reader never
    sees half a page, and a failed write leaves no stray file. The page is written as it is
    made, one conversation at a time, so a large directory is never held as one text."""
    target = Path(path)
    tmp = target.with_name(f".{target.name}.tmp.{os.getpid()}")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            _render(view, f.write)
        os.replace(tmp, target)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _clip(text: str) -> str:
    if len(text) <= MAX_BLOCK_CHARS:
        return _e(text)
    hidden = len(text) - MAX_BLOCK_CHARS
    return _e(text[:MAX_BLOCK_CHARS]) + f'<span class="more">… {hidden} more characters</span>'


def _utc(ms: int | None) -> str:
    if not ms:
        return ""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ms / 1000)) + f".{ms % 1000:03d}"


def _num(n: int) -> str:
    return f"{n:,}"


def _script_json(value: Any) -> str:
    # Inside <script> only "</" could end the element early; escaping every "<", ">" and
    # "&" keeps any text a model wrote inert.
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _status(status: str) -> str:
    return f'<span class="status s-{_e(status)}">{_e(status.replace("_", " "))}</span>'


def render_report(view: rv.RunView) -> str:
    """The report page for what `view` read."""
    out = io.StringIO()
    _render(view, out.write)
    return out.getvalue()


def _render(view: rv.RunView, write: Callable[[str], object]) -> None:
    stats = view.stats()
    cost = view.has_cost
    where = view.source
    name = (where.name or str(where)) if isinstance(where, Path) else view.location
    title = f"taskmill report: {name}"
    head, tail = _PAGE.split("{body}")
    write(head.format(title=_e(title), heading=_e(title), generated=_e(_utc(view.read_at)),
                      style=_STYLE))
    for part in (_summary(view, stats), _timeline_section(), _usage_section(view, cost),
                 _failures_section(view)):
        write(part)
        write("\n")
    _write_conversations(view, write)
    write(tail.format(data=_script_json(_timeline_data(view)), script=_SCRIPT))


def _summary(view: rv.RunView, s: dict[str, Any]) -> str:
    st = s["statuses"]
    cards = [
        ("tasks", _num(s["tasks"]), f"{st['finished']} finished · {st['failed']} failed · "
                                    f"{st['in_progress']} in progress · {st['todo']} todo"),
        ("requests", _num(s["requests"]), f"{s['retries']} retried"),
        ("tokens", _num(s["input_tokens"] + s["output_tokens"]),
         f"{_num(s['input_tokens'])} in · {_num(s['output_tokens'])} out"),
        ("tool calls", _num(s["tool_calls"]), ""),
        ("failures", _num(sum(s["failures"].values())),
         " · ".join(f"{n} {k.replace('_failed', '')}" for k, n in s["failures"].items())),
    ]
    if "cost" in s:
        cards.insert(3, ("cost", rv.format_cost(s["cost"]), ""))
    first, last = s["first_task_started_at"], s["last_run_finished_at"]
    if first is not None and last is not None and last >= first:
        cards.append(("duration", rv.format_duration(last - first), f"from {_utc(first)} UTC"))
    out = ['<section id="summary" class="cards">']
    for name, value, note in cards:
        out.append(f'<div class="card" data-card="{_e(name)}"><div class="k">{_e(name)}</div>'
                   f'<div class="v">{_e(value)}</div><div class="n">{_e(note)}</div></div>')
    out.append("</section>")
    return "\n".join(out)


def _timeline_section() -> str:
    return ('<section id="timeline-section"><h2>Timeline</h2>'
            '<p class="hint">One lane per agent; each bar is a task from its start to its end, '
            'red ticks are failures. Select a bar to open its conversation.</p>'
            '<div id="timeline"><p class="empty">No task has started.</p></div></section>')


def _timeline_data(view: rv.RunView) -> dict[str, Any]:
    tasks = []
    for t in view.tasks:
        start = t.get_started_at()
        if start is None:
            continue
        end = rv.task_end(t) or (view.read_at if t.is_in_progress() else start)
        u = view.usage(t.get_id())
        tasks.append({"id": t.get_id(), "label": t.get_label(), "status": t.get_status(),
                      "agent": t.get_assignee() or "", "start": start, "end": max(end, start),
                      "tokens": u.tokens})
    marks = []
    runs = []
    open_run: int | None = None
    for e in view.notable:
        if e.name in ("request_failed", "tool_call_failed", "compaction_failed",
                      "knowledge_failed", "policy_violated", "task_failed"):
            marks.append({"at": e.created_at, "task": e.task_id, "agent": e.agent_id,
                          "text": rv.failure_reason(e)})
        elif e.name == "run_started":
            open_run = e.created_at
        elif e.name == "run_finished" and open_run is not None:
            runs.append({"start": open_run, "end": e.created_at,
                         "outcome": e.data.get("outcome") if isinstance(e.data, dict) else None})
            open_run = None
    if open_run is not None:
        runs.append({"start": open_run, "end": view.read_at, "outcome": None})
    return {"tasks": tasks, "marks": marks, "runs": runs}


def _usage_section(view: rv.RunView, cost: bool) -> str:
    out = ['<section id="usage"><h2>Tokens' + (" and cost" if cost else "") + "</h2>"]
    out.append("<h3>Per agent</h3>")
    out.append(_usage_table("agent", sorted(view.agent_usage.items()), cost, "usage-agents"))
    total = max((view.usage(t.get_id()).tokens for t in view.tasks), default=0) or 1
    out.append("<h3>Per task</h3>")
    head = ["task", "label", "status", "agent", "requests", "input", "output"]
    if cost:
        head.append("cost")
    head += ["duration", ""]
    out.append('<table id="usage-tasks"><thead><tr>' +
               "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr></thead><tbody>")
    for t in view.tasks:
        u = view.usage(t.get_id())
        cells = [f'<a href="#task-{_e(t.get_id())}">{_e(t.get_id())}</a>', _e(t.get_label() or ""),
                 _status(t.get_status()), _e(t.get_assignee() or ""), _num(u.requests),
                 _num(u.input_tokens), _num(u.output_tokens)]
        if cost:
            cells.append(_e(rv.format_cost(u.cost)) if u.cost is not None else "")
        cells.append(_e(rv.format_duration(rv.task_duration_ms(t, view.read_at))))
        width = round(100 * u.tokens / total)
        bar = f'<div class="bar" style="width:{width}%"></div>'
        out.append(f'<tr data-task="{_e(t.get_id())}">' +
                   "".join(f"<td>{c}</td>" for c in cells) + f'<td class="barcell">{bar}</td></tr>')
    out.append("</tbody></table></section>")
    return "\n".join(out)


def _usage_table(title: str, rows: list[tuple[str, rv.Usage]], cost: bool, table_id: str) -> str:
    if not rows:
        return '<p class="empty">No model request finished.</p>'
    head = [title, "requests", "input", "output"] + (["cost"] if cost else [])
    out = [f'<table id="{table_id}"><thead><tr>' + "".join(f"<th>{_e(h)}</th>" for h in head) +
           "</tr></thead><tbody>"]
    for name, u in rows:
        cells = [_e(name or "?"), _num(u.requests), _num(u.input_tokens), _num(u.output_tokens)]
        if cost:
            cells.append(_e(rv.format_cost(u.cost)) if u.cost is not None else "")
        out.append("<tr>" + "".join(f"<td>{c}</td>" for c in cells) + "</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def _failures_section(view: rv.RunView) -> str:
    out = ['<section id="failures"><h2>Failures</h2>']
    failed = [t for t in view.tasks if t.is_failed()]
    if failed:
        out.append('<h3>Failed tasks</h3><ul id="failed-tasks">')
        for t in failed:
            out.append(f'<li data-task="{_e(t.get_id())}"><a href="#task-{_e(t.get_id())}">'
                       f"{_e(t.get_id())}</a> {_e(view.task_failure_reason(t))}</li>")
        out.append("</ul>")
    events = view.failures()
    for e in view.notable:
        if e.name == "run_finished" and isinstance(e.data, dict) and isinstance(
                e.data.get("outcome"), dict):
            events.append(e)
    events.sort(key=lambda e: e.created_at)
    if not events and not failed:
        out.append('<p class="empty">Nothing failed.</p></section>')
        return "\n".join(out)
    if events:
        out.append('<h3>Failure events</h3><table id="failure-events"><thead><tr><th>time (UTC)'
                   "</th><th>task</th><th>agent</th><th>what</th></tr></thead><tbody>")
        for e in events:
            what = (f"run stopped: {rv.compact_json(e.data.get('outcome'))}"
                    if e.name == "run_finished" else rv.failure_reason(e))
            if e.name == "policy_violated" and isinstance(e.data, dict):
                what = f"{e.data.get('policy')} limit exceeded: {e.data.get('limit')}"
            task = (f'<a href="#task-{_e(e.task_id)}">{_e(e.task_id)}</a>' if e.task_id else "")
            out.append(f'<tr class="f-{_e(e.name)}"><td>{_e(_utc(e.created_at))}</td><td>{task}'
                       f"</td><td>{_e(e.agent_id)}</td><td>{_clip(what)}</td></tr>")
        out.append("</tbody></table>")
    out.append("</section>")
    return "\n".join(out)


def _write_conversations(view: rv.RunView, write: Callable[[str], object]) -> None:
    write('<section id="conversations"><h2>Conversations</h2>\n')
    if not view.tasks:
        write('<p class="empty">No tasks.</p>\n')
    for t in view.tasks:
        # Each conversation is read when its turn comes and dropped once written.
        write(_conversation(view, view.with_replies(t)))
        write("\n")
    write("</section>")


def _conversation(view: rv.RunView, t: Any) -> str:
    tid = t.get_id()
    result = t.get_result()
    headline = (rv.preview(result, 100) if result is not None
                else view.task_failure_reason(t) if t.is_failed() else rv.preview(t.get_task(), 100))
    out = [f'<details class="task" id="task-{_e(tid)}" data-status="{_e(t.get_status())}">',
           f'<summary><b>{_e(tid)}</b> {_status(t.get_status())}'
           f'{" <i>" + _e(t.get_label()) + "</i>" if t.get_label() else ""} '
           f'<span class="agent">{_e(t.get_assignee() or "")}</span> '
           f'<span class="headline">{_e(headline)}</span></summary>']
    u = view.usage(tid)
    meta = [f"created {_utc(t.get_created_at())} UTC by {t.get_reporter() or '?'}"]
    if t.get_started_at():
        meta.append(f"took {rv.format_duration(rv.task_duration_ms(t, view.read_at))}")
    if u.requests:
        meta.append(f"{u.requests} requests, {_num(u.input_tokens)} in / {_num(u.output_tokens)} out")
        if u.cost is not None:
            meta.append(rv.format_cost(u.cost))
    out.append(f'<p class="meta">{_e(" · ".join(meta))}</p>')
    content = t.get_task()
    content_text = content if isinstance(content, str) else json.dumps(content, indent=2,
                                                                       ensure_ascii=False)
    out.append(f'<div class="msg task-content"><div class="who">task</div><pre>{_clip(content_text)}'
               "</pre></div>")
    for reply in t.get_replies():
        author = reply.get_author()
        out.append(f'<div class="msg {_e(author)}"><div class="who">{_e(author)} '
                   f'<span class="at">{_e(_utc(reply.get_created_at()))}</span></div>')
        for block in reply.get_content():
            out.append(_block(block.get_kind(), block.get_data()))
        out.append("</div>")
    errors = t.get_errors()
    if errors:
        out.append('<div class="errors"><div class="who">errors</div><ul>')
        for ev in errors:
            row = rv.EventRow.from_event(ev)
            out.append(f"<li>{_e(_utc(row.created_at))} {_clip(rv.failure_reason(row))}</li>")
        out.append("</ul></div>")
    if result is not None:
        text = result if isinstance(result, str) else json.dumps(result, indent=2, ensure_ascii=False)
        out.append(f'<div class="msg result"><div class="who">result</div><pre>{_clip(text)}</pre></div>')
    out.append("</details>")
    return "\n".join(out)


def _block(kind: str, data: dict[str, Any]) -> str:
    if kind == "text":
        return f'<pre class="b-text">{_clip(str(data.get("text", "")))}</pre>'
    if kind == "tool_use":
        args = json.dumps(data.get("input"), indent=2, ensure_ascii=False)
        return (f'<div class="b-call"><span class="tool">→ {_e(data.get("name"))}</span> '
                f'<span class="id">{_e(data.get("id"))}</span><pre>{_clip(args)}</pre></div>')
    if kind == "tool_result":
        ok = bool(data.get("succeeded", True))
        path = data.get("path")
        note = f' <span class="id">full output: {_e(path)}</span>' if path else ""
        approval = rv.approval_text(data.get("approval"))
        if approval is not None:
            if approval.startswith("waiting"):
                return (f'<div class="b-result waiting"><span class="tool">← {_e(approval)}</span> '
                        f'<span class="id">{_e(data.get("tool_use_id"))}</span></div>')
            note += f' <span class="approval">{_e(approval)}</span>'
        return (f'<div class="b-result {"ok" if ok else "failed"}"><span class="tool">← '
                f'{"ok" if ok else "failed"}</span> <span class="id">{_e(data.get("tool_use_id"))}'
                f'</span>{note}<pre>{_clip(str(data.get("content", "")))}</pre></div>')
    if kind == "thinking":
        return f'<pre class="b-thinking">{_clip(str(data.get("thinking", "")))}</pre>'
    if kind == "redacted_thinking":
        return '<pre class="b-thinking">(redacted thinking)</pre>'
    return f"<pre>{_clip(rv.compact_json(data))}</pre>"


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{style}</style>
<script>
// Script errors are kept on the page, where a reader (or a test) sees them.
window.taskmillErrors = [];
window.addEventListener("error", function (e) {{
  window.taskmillErrors.push(String(e.message));
  document.documentElement.setAttribute("data-script-errors", window.taskmillErrors.join("\\n"));
}});
</script>
</head>
<body>
<header><h1>{heading}</h1><p class="generated">read {generated} UTC</p></header>
<main>
{body}
</main>
<script id="taskmill-data" type="application/json">{data}</script>
<script>{script}</script>
</body>
</html>
"""

_STYLE = """
:root { --fg:#1d2330; --mute:#6b7280; --line:#e5e7eb; --bg:#fafafa; --ok:#15803d; --bad:#b91c1c;
  --run:#a16207; --todo:#6b7280; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg);
  background: var(--bg); }
header { padding: 18px 28px 6px; }
h1 { font-size: 20px; margin: 0; }
h2 { font-size: 16px; margin: 28px 0 8px; }
h3 { font-size: 13px; margin: 16px 0 6px; color: var(--mute); text-transform: uppercase;
  letter-spacing: .04em; }
main { padding: 0 28px 40px; }
.generated, .hint, .meta, .empty { color: var(--mute); font-size: 12px; margin: 2px 0 8px; }
.cards { display: flex; flex-wrap: wrap; gap: 10px; margin-top: 12px; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 10px 14px;
  min-width: 130px; }
.card .k { color: var(--mute); font-size: 11px; text-transform: uppercase; letter-spacing: .05em; }
.card .v { font-size: 22px; font-weight: 600; }
.card .n { color: var(--mute); font-size: 12px; }
table { border-collapse: collapse; background: #fff; border: 1px solid var(--line); min-width: 50%; }
th, td { text-align: left; padding: 4px 10px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: 12px; color: var(--mute); font-weight: 600; }
td.barcell { width: 160px; }
td .bar { height: 8px; background: #60a5fa; border-radius: 4px; min-width: 1px; width: 0; }
.status { font-size: 11px; padding: 1px 6px; border-radius: 9px; color: #fff; background: var(--todo);
  white-space: nowrap; }
.s-finished { background: var(--ok); } .s-failed { background: var(--bad); }
.s-in_progress { background: var(--run); }
#timeline { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 8px;
  overflow-x: auto; }
#timeline svg { display: block; }
#timeline .lane-name { font-size: 12px; fill: var(--fg); }
#timeline .axis { font-size: 10px; fill: var(--mute); }
#timeline rect.task { cursor: pointer; }
#timeline rect.task:hover { stroke: #111; stroke-width: 1.5; }
details.task { background: #fff; border: 1px solid var(--line); border-radius: 8px; margin: 8px 0;
  padding: 6px 12px; }
details.task > summary { cursor: pointer; }
details.task .agent { color: var(--mute); font-size: 12px; }
details.task .headline { color: var(--mute); }
.msg { border-left: 3px solid var(--line); margin: 8px 0; padding: 2px 10px; }
.msg.system { border-color: #c4b5fd; } .msg.user { border-color: #93c5fd; }
.msg.assistant { border-color: #86efac; } .msg.result { border-color: var(--ok); }
.who { font-size: 11px; text-transform: uppercase; letter-spacing: .05em; color: var(--mute); }
.who .at { text-transform: none; letter-spacing: 0; }
pre { white-space: pre-wrap; word-break: break-word; margin: 4px 0; font: 12.5px/1.4 ui-monospace,
  SFMono-Regular, Menlo, monospace; }
.b-call .tool { color: #0e7490; font-weight: 600; } .b-result.ok .tool { color: var(--ok); font-weight: 600; }
.b-result.failed .tool, .b-result.failed pre { color: var(--bad); }
.b-result.failed .tool { font-weight: 600; }
.b-result.waiting .tool { color: #b45309; font-weight: 600; } .approval { color: #b45309; font-size: .85em; }
.b-thinking { color: var(--mute); font-style: italic; }
.id { color: var(--mute); font-size: 11px; }
.errors { border-left: 3px solid var(--bad); padding: 2px 10px; color: var(--bad); }
.more { color: var(--mute); font-style: italic; }
#failures li { margin: 2px 0; }
tr.f-task_failed td, tr.f-policy_violated td, tr.f-run_finished td { color: var(--bad); }
"""

_SCRIPT = r"""
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("taskmill-data").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var colors = { finished: "#15803d", failed: "#b91c1c", in_progress: "#ca8a04", todo: "#6b7280" };

  function el(name, attrs, parent) {
    var node = document.createElementNS(NS, name);
    for (var k in attrs) node.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(node);
    return node;
  }
  function seconds(ms) {
    if (ms < 2000) return Math.round(ms) + "ms";
    var s = ms / 1000;
    if (s < 60) return (Math.round(s * 10) / 10) + "s";
    var m = Math.floor(s / 60);
    return m + "m" + String(Math.round(s % 60)).padStart(2, "0") + "s";
  }
  function openTask(id) {
    var node = document.getElementById("task-" + id);
    if (!node) return;
    node.open = true;
    node.scrollIntoView({ block: "start" });
  }

  function drawTimeline() {
    var box = document.getElementById("timeline");
    if (!data.tasks.length) return;
    var agents = [];
    data.tasks.forEach(function (t) { if (agents.indexOf(t.agent) < 0) agents.push(t.agent); });
    agents.sort();
    var t0 = Infinity, t1 = -Infinity;
    data.tasks.forEach(function (t) { t0 = Math.min(t0, t.start); t1 = Math.max(t1, t.end); });
    data.runs.forEach(function (r) { t0 = Math.min(t0, r.start); t1 = Math.max(t1, r.end); });
    var span = Math.max(t1 - t0, 1);
    var left = 130, width = Math.max(box.clientWidth - left - 30, 400), laneH = 26, top = 22;
    var lanes = (data.runs.length ? 1 : 0) + agents.length;
    var svg = el("svg", { width: left + width + 20, height: top + lanes * laneH + 10,
                          role: "img", "aria-label": "timeline of agents and tasks" });
    function x(t) { return left + (t - t0) / span * width; }
    for (var i = 0; i <= 5; i++) {
      var tx = left + width * i / 5;
      el("line", { x1: tx, x2: tx, y1: top - 6, y2: top + lanes * laneH, stroke: "#eee" }, svg);
      el("text", { x: tx, y: 12, "class": "axis", "text-anchor": "middle" }, svg)
        .textContent = seconds(span * i / 5);
    }
    var row = 0;
    if (data.runs.length) {
      var y = top + row * laneH;
      el("text", { x: 4, y: y + 16, "class": "lane-name" }, svg).textContent = "runs";
      data.runs.forEach(function (r) {
        var bar = el("rect", { x: x(r.start), y: y + 8, width: Math.max(x(r.end) - x(r.start), 2),
                               height: 6, fill: "#94a3b8", "class": "run" }, svg);
        el("title", {}, bar).textContent = "run " + seconds(r.end - r.start) +
          (r.outcome ? ": " + JSON.stringify(r.outcome) : "");
      });
      row++;
    }
    var laneOf = {};
    agents.forEach(function (a) {
      var y = top + row * laneH;
      laneOf[a] = y;
      el("text", { x: 4, y: y + 16, "class": "lane-name" }, svg).textContent = a || "(no agent)";
      el("line", { x1: left, x2: left + width, y1: y + laneH - 2, y2: y + laneH - 2,
                   stroke: "#f3f4f6" }, svg);
      row++;
    });
    data.tasks.forEach(function (t) {
      var y = laneOf[t.agent];
      var bar = el("rect", { x: x(t.start), y: y + 4, width: Math.max(x(t.end) - x(t.start), 3),
                             height: laneH - 10, rx: 3, fill: colors[t.status] || "#6b7280",
                             "class": "task", "data-task": t.id }, svg);
      el("title", {}, bar).textContent = t.id + (t.label ? " [" + t.label + "]" : "") + " " +
        t.status + ", " + seconds(t.end - t.start) + ", " + t.tokens + " tokens";
      bar.addEventListener("click", function () { openTask(t.id); });
    });
    var agentOfTask = {};
    data.tasks.forEach(function (t) { agentOfTask[t.id] = t.agent; });
    data.marks.forEach(function (m) {
      var agent = m.agent || agentOfTask[m.task];
      if (!(agent in laneOf)) return;
      var y = laneOf[agent];
      var tick = el("rect", { x: x(m.at) - 1, y: y + 1, width: 3, height: laneH - 4,
                              fill: "#dc2626", "class": "mark" }, svg);
      el("title", {}, tick).textContent = m.text;
    });
    box.textContent = "";
    box.appendChild(svg);
  }

  drawTimeline();
  if (location.hash.indexOf("#task-") === 0) openTask(location.hash.slice(6));
  document.documentElement.setAttribute("data-ready", "1");
})();
"""
