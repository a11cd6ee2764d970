"""A small but complete run against the fake provider, for the tests that read a Mill
directory back (command line, report, traces).

Two agents, each on its own base-URL path so that the scripted answers reach the agent
they were written for whatever the threads do:
- agent A (no label) works t-1 (a failing tool call, a good one, then a text answer),
  t-2 (a 503 retried, then an answer) and t-3 (a 401: the task fails);
- agent B (label "review") finishes t-4 with a result checked against a schema.
"""

from __future__ import annotations

import asyncio
import json
from pathlib import Path
from typing import Any, Callable

import pytest

from taskmill import Agent, Anthropic, Mill, Policy, Schema, Task, tool
from tests.fakes.provider_server import FakeProvider, Reply

REVIEW_SCHEMA = {
    "type": "object",
    "properties": {"verdict": {"type": "string"}, "score": {"type": "integer"}},
    "required": ["verdict", "score"],
}


@tool
def population(city: str) -> str:
    """Look up how many people live in a city."""
    if city == "Atlantis":
        raise ValueError("no such city: Atlantis")
    return f"{city}: 709,000"


def script(fake: FakeProvider) -> None:
    a, b = "/a/v1/messages", "/b/v1/messages"
    fake.script(
        Reply.anthropic(tool_calls=[("call-1", "population", {"city": "Atlantis"})], path=a,
                        input_tokens=100, output_tokens=20),
        Reply.anthropic(tool_calls=[("call-2", "population", {"city": "Oslo"})], path=a,
                        input_tokens=140, output_tokens=18),
        Reply.anthropic(text="Oslo has about <b>709,000</b> people.", path=a,
                        input_tokens=180, output_tokens=12),
        Reply.error(503, "busy", path=a),
        Reply.anthropic(text="Bergen", path=a, input_tokens=50, output_tokens=3),
        Reply.error(401, "bad key", path=a),
        Reply.anthropic(tool_calls=[("call-9", "finish", {"verdict": "clear", "score": 4})],
                        path=b, model="claude-review", input_tokens=300, output_tokens=40),
    )


def make_run(fake: FakeProvider, mill_dir: Path,
             setup: Callable[[Mill], Any] | None = None) -> None:
    """Runs the sample to its end in `mill_dir`; `setup` sees the Mill before any task."""
    script(fake)
    with Mill(str(mill_dir)) as mill:
        if setup is None:
            mill.on_event(lambda m, e: None)
        else:
            setup(mill)
        mill.set_policy(Policy(request_retry_delay=0.001))
        mill.add_agent(Agent().provider(Anthropic("k", base_url=fake.url + "/a"))
                       .model("claude-test").tool(population))
        mill.add_agent(Agent().label("review").provider(Anthropic("k", base_url=fake.url + "/b"))
                       .model("claude-review"))
        mill.add_task("How many people live in Oslo?")
        mill.add_task("Name a city in Norway.")
        mill.add_task("This one cannot be answered.")
        mill.add_task(Task({"document": "README.md"}, label="review", schema=Schema(REVIEW_SCHEMA)))

        async def finish() -> None:
            await mill.finish()

        asyncio.run(finish())


@pytest.fixture(scope="session")
def sample_run(tmp_path_factory) -> Path:
    """A Mill directory holding the finished sample run."""
    mill_dir = tmp_path_factory.mktemp("sample") / "mill"
    with FakeProvider() as fake:
        make_run(fake, mill_dir)
    return mill_dir


def agent_ids(mill_dir: Path) -> tuple[str, str]:
    """The ids agents A and B had: ids count per process, so they depend on what ran first."""
    a = json.loads((mill_dir / "tasks" / "t-1" / "task.json").read_text())["assignee"]
    b = json.loads((mill_dir / "tasks" / "t-4" / "task.json").read_text())["assignee"]
    return a, b
