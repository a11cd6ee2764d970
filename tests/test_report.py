"""The HTML report, loaded in headless Chromium: the page the browser builds (its script
included) is read back from the DOM it dumps."""

from __future__ import annotations

import html
import re
import shutil
import subprocess
from html.parser import HTMLParser
from pathlib import Path

import pytest

from taskmill import Event, Mill
from taskmill.report import write_report
from tests.sample_run import agent_ids, sample_run  # noqa: F401  (fixture)


def chromium() -> str:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    pytest.fail("headless Chromium is needed for the report tests: run scripts/setup.sh")


def rendered_dom(page: Path) -> str:
    """The DOM after the page's scripts ran, as Chromium serialises it."""
    proc = subprocess.run(
        [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--window-size=1280,1000", "--virtual-time-budget=5000", "--dump-dom",
         page.resolve().as_uri()],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout


class Elements(HTMLParser):
    """Every start tag with its attributes, and the text inside chosen elements."""

    def __init__(self, dom: str) -> None:
        super().__init__()
        self.tags: list[tuple[str, dict[str, str]]] = []
        self.feed(dom)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, {k: v or "" for k, v in attrs}))

    def find(self, tag: str, **attrs: str) -> list[dict[str, str]]:
        return [a for t, a in self.tags
                if t == tag and all(a.get(k.replace("_", "-")) == v for k, v in attrs.items())]


def test_report_renders_in_a_browser(sample_run, tmp_path):
    a, b = agent_ids(sample_run)
    page = tmp_path / "report.html"
    write_report(sample_run, page)
    source = page.read_text()
    dom = rendered_dom(page)
    found = Elements(dom)

    [root] = found.find("html")
    assert root.get("data-ready") == "1", "the page's script did not finish"
    assert "data-script-errors" not in root

    # The timeline: a bar per started task in its agent's lane, a tick per failure.
    bars = found.find("rect", **{"class": "task"})
    assert sorted(b["data-task"] for b in bars) == ["t-1", "t-2", "t-3", "t-4"]
    assert len(found.find("rect", **{"class": "mark"})) == 3
    lanes = re.findall(r'<text[^>]*class="lane-name"[^>]*>([^<]*)</text>', dom)
    assert lanes == ["runs", a, b]

    # Tokens per agent and task, failures with their reasons, every conversation.
    assert [c["data-card"] for c in found.find("div", **{"class": "card"})] == [
        "tasks", "requests", "tokens", "tool calls", "failures", "duration"]
    assert f"<tr><td>{a}</td><td>4</td><td>470</td><td>53</td></tr>" in dom
    assert [r["data-task"] for r in found.find("tr") if "data-task" in r] == ["t-1", "t-2", "t-3", "t-4"]
    assert re.search(r'<li data-task="t-3">.*request_failed \(authentication_failed\): '
                     r"Authentication failed: bad key</li>", dom)
    assert [d["id"] for d in found.find("details")] == ["task-t-1", "task-t-2", "task-t-3", "task-t-4"]
    assert "ValueError: no such city: Atlantis" in dom
    # The model's text is text, not markup.
    assert "Oslo has about &lt;b&gt;709,000&lt;/b&gt; people." in dom
    assert not found.find("b", id="") and "<b>709,000</b>" not in dom

    # Nothing is fetched at view time: no external references, and a policy that forbids them.
    refs = re.findall(r'\b(?:src|href)="([^"]*)"', source)
    assert all(r.startswith("#") for r in refs), refs
    assert "default-src 'none'" in source


def test_hostile_text_stays_text(tmp_path):
    """Task texts that try to close the data block or add scripts change nothing."""
    attack = ('</script><script>document.documentElement.setAttribute("data-pwned","1")</script>'
              '<img src=x onerror="document.documentElement.setAttribute(\'data-pwned\',\'2\')">')
    with Mill(str(tmp_path / "m")) as mill:
        mill.on_event(lambda m, e: None)
        mill.add_task(attack)
        # Failure texts also travel in the data the page's script reads.
        mill.emit_event(Event("request_failed").task_id("t-1").agent_id("a-1").data(
            {"model": "m", "kind": "x", "message": attack}))
        mill.set_task_finished("t-1", {"note": attack})
    page = tmp_path / "r.html"
    write_report(tmp_path / "m", page)
    dom = rendered_dom(page)
    [root] = Elements(dom).find("html")
    assert root.get("data-ready") == "1" and "data-pwned" not in root
    assert "data-script-errors" not in root
    assert html.escape(attack, quote=False) in dom


def test_report_command_writes_the_page(sample_run, tmp_path):
    from tests.test_cli import taskmill

    out = tmp_path / "out.html"
    proc = taskmill("report", str(sample_run), "-o", str(out))
    assert re.fullmatch(rf"wrote {re.escape(str(out))} \(4 tasks, \d+ events\)", proc.stdout.strip())
    assert out.read_text().startswith("<!DOCTYPE html>")
    # An unwritable target is an error, and leaves no temporary file behind.
    bad = taskmill("report", str(sample_run), "-o", str(tmp_path / "no" / "r.html"), check=False)
    assert bad.returncode == 1 and "cannot write" in bad.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.html"]


def test_cost_appears_when_the_events_carry_it(tmp_path):
    with Mill(str(tmp_path / "m")) as mill:
        mill.on_event(lambda m, e: None)
        mill.add_task("priced")
        mill.emit_event(Event("request_finished").task_id("t-1").agent_id("a-1").data(
            {"model": "m", "usage": {"input_tokens": 10, "output_tokens": 2}, "cost": "1.5"}))
    write_report(tmp_path / "m", tmp_path / "r.html")
    found = Elements((tmp_path / "r.html").read_text())
    assert "cost" in [c["data-card"] for c in found.find("div", **{"class": "card"})]
    page = (tmp_path / "r.html").read_text()
    assert "<th>cost</th>" in page and "<td>$1.50</td>" in page
