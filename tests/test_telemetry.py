"""OpenTelemetry spans of a run, collected with the SDK's in-memory exporter: built live
from a run against the fake provider, and afterwards from a directory's event log."""

from __future__ import annotations

import re
import shutil
from collections import Counter

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from taskmill import Event, Mill
from taskmill.telemetry import instrument, trace_log
from tests.fakes.provider_server import FakeProvider
from tests.sample_run import make_run, sample_run  # noqa: F401  (fixture)


def collector() -> tuple[TracerProvider, InMemorySpanExporter]:
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider, exporter


@pytest.fixture(scope="module")
def live_spans(tmp_path_factory):
    provider, exporter = collector()
    with FakeProvider() as fake:
        make_run(fake, tmp_path_factory.mktemp("otel") / "m",
                 setup=lambda mill: instrument(mill, provider))
    return exporter.get_finished_spans()


def shape(spans) -> Counter:
    """Each span's name with its parent's name, agent ids without their process-wide
    number."""
    by_id = {s.context.span_id: s for s in spans}

    def name(s) -> str:
        return re.sub(r"-\d+$", "-N", s.name)

    return Counter((name(s), name(by_id[s.parent.span_id]) if s.parent else None) for s in spans)


def test_one_span_per_run_task_request_and_tool_call(live_spans):
    assert shape(live_spans) == Counter({
        ("taskmill run", None): 1,
        ("invoke_agent agent-N", "taskmill run"): 3,
        ("invoke_agent review-N", "taskmill run"): 1,
        ("chat claude-test", "invoke_agent agent-N"): 5,
        ("chat claude-review", "invoke_agent review-N"): 1,
        ("execute_tool population", "invoke_agent agent-N"): 2,
        ("execute_tool finish", "invoke_agent review-N"): 1,
    })
    assert len({s.context.trace_id for s in live_spans}) == 1
    # Times come from the events: every span lies inside its parent.
    by_id = {s.context.span_id: s for s in live_spans}
    for s in live_spans:
        assert s.start_time <= s.end_time
        if s.parent:
            p = by_id[s.parent.span_id]
            assert p.start_time <= s.start_time and s.end_time <= p.end_time, s.name


def test_genai_attributes_and_failures(live_spans):
    tasks = {s.attributes["taskmill.task.id"]: s for s in live_spans
             if s.attributes.get("gen_ai.operation.name") == "invoke_agent"}
    requests = {}
    for s in live_spans:
        if s.attributes.get("gen_ai.operation.name") == "chat":
            requests.setdefault(tasks_of(s, tasks), []).append(s)
    for r in requests.values():
        r.sort(key=lambda s: s.start_time)

    first = requests["t-1"][0].attributes
    assert first["gen_ai.request.model"] == "claude-test"
    assert (first["gen_ai.usage.input_tokens"], first["gen_ai.usage.output_tokens"]) == (100, 20)
    assert first["gen_ai.response.finish_reasons"] == ("tool_use",)
    assert requests["t-1"][-1].attributes["gen_ai.response.finish_reasons"] == ("end_turn",)
    assert requests["t-4"][0].attributes["gen_ai.response.model"] == "claude-review"

    # The task span sums its requests.
    t1 = tasks["t-1"].attributes
    assert (t1["gen_ai.usage.input_tokens"], t1["gen_ai.usage.output_tokens"]) == (420, 50)
    assert t1["gen_ai.agent.id"] == tasks["t-1"].name.split()[1] and tasks["t-4"].attributes["taskmill.task.label"] == "review"

    # A retried request: one span, the retry as its event.
    [retried] = requests["t-2"]
    [event] = retried.events
    assert event.name == "request_retried"
    assert (event.attributes["taskmill.attempt"], event.attributes["error.type"]) == (1, "status_unclassified")
    assert retried.status.status_code == StatusCode.UNSET

    # A failed request fails its span and its task's.
    [failed] = requests["t-3"]
    assert failed.status.status_code == StatusCode.ERROR
    assert failed.status.description == "Authentication failed: bad key"
    assert failed.attributes["error.type"] == "authentication_failed"
    assert [e.name for e in failed.events] == ["request_failed"]
    assert tasks["t-3"].status.status_code == StatusCode.ERROR
    assert tasks["t-1"].status.status_code == StatusCode.OK

    tools = {s.attributes["gen_ai.tool.call.id"]: s for s in live_spans
             if s.attributes.get("gen_ai.operation.name") == "execute_tool"}
    assert tools["call-1"].status.status_code == StatusCode.ERROR
    assert tools["call-1"].attributes["error.type"] == "execution_failed"
    assert tools["call-2"].status.status_code == StatusCode.OK
    assert tools["call-2"].attributes["gen_ai.tool.name"] == "population"

    [run] = [s for s in live_spans if s.name == "taskmill run"]
    assert run.attributes["taskmill.run.outcome"] == "drained"


def tasks_of(span, tasks) -> str:
    return next(tid for tid, t in tasks.items() if t.context.span_id == span.parent.span_id)


def test_a_log_replayed_gives_the_same_trace(sample_run, live_spans, tmp_path):
    provider, exporter = collector()
    trace_log(sample_run, provider)
    assert shape(exporter.get_finished_spans()) == shape(live_spans)

    # A log cut off mid-run (the process was killed): the spans still open end at the last
    # event, marked as interrupted.
    cut = tmp_path / "cut"
    shutil.copytree(sample_run, cut)
    lines = (cut / "events.jsonl").read_text().splitlines(keepends=True)
    stop = next(i for i, line in enumerate(lines) if '"name":"request_retried"' in line)
    (cut / "events.jsonl").write_text("".join(lines[: stop + 1]))
    provider, exporter = collector()
    trace_log(cut, provider)
    spans = exporter.get_finished_spans()
    interrupted = sorted(re.sub(r"-\d+$", "", s.name) for s in spans
                         if s.attributes.get("taskmill.interrupted"))
    assert interrupted == ["chat claude-test", "invoke_agent agent"]
    [run] = [s for s in spans if s.name == "taskmill run"]
    assert "taskmill.run.outcome" not in run.attributes
    assert max(s.end_time for s in spans) == run.end_time


def test_keep_log_prints_the_default_lines(tmp_path, capsys):
    provider, exporter = collector()
    with Mill(str(tmp_path / "m")) as mill:
        tracer = instrument(mill, provider, keep_log=True)
        mill.add_task("x")
        mill.emit_event(Event("task_started").task_id("t-1").agent_id("a-1"))
    assert capsys.readouterr().err == "· user / t-1  created\n→ a-1 / t-1  started\n"
    # No run ended the task: its span waits until the host ends what is open.
    assert exporter.get_finished_spans() == ()
    tracer.end_open_spans()
    [span] = exporter.get_finished_spans()
    assert span.name == "invoke_agent a-1" and span.attributes["taskmill.interrupted"]
