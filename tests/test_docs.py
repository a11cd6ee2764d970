"""Every ```python block of docs/*.md and README.md runs as a program against the shipped
fake provider, so the guide cannot drift from the library. Blocks that are not programs
use another info string (text, sh)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _taskmill
import taskmill
from taskmill.testing import FakeProvider

ROOT = Path(__file__).resolve().parent.parent
# Run by a test of their own with a script they need (tests/test_tool_decorator.py).
ELSEWHERE = {("README.md", "A first program")}


def blocks(every: bool = False) -> list[tuple[str, str, int, str]]:
    """(file, section, line, source) of each python block; headings inside fences are code.
    Blocks run by a test of their own are left out unless `every`."""
    found = []
    for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        section, fence, start, body = "", None, 0, []
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if fence is None:
                if line.startswith("```"):
                    fence, start, body = line[3:].strip(), number, []
                elif line.startswith("#"):
                    section = line.lstrip("#").strip()
            elif line.startswith("```"):
                if fence == "python" and (every or (path.name, section) not in ELSEWHERE):
                    found.append((path.name, section, start, "\n".join(body) + "\n"))
                fence = None
            else:
                body.append(line)
    return found


BLOCKS = blocks()


def test_the_guide_has_programs_in_every_part_it_promises():
    sections = {section for name, section, _, _ in BLOCKS if name == "guide.md"}
    for part in ["Getting started", "Tasks, labels and routing", "The query language",
                 "Events and handlers", "Testing with the fake provider", "Usage and cost"]:
        assert part in sections


@pytest.fixture(scope="module")
def fake():
    # Any request nothing was queued for gets a plain answer, so every program runs through.
    with FakeProvider(default="Done.") as server:
        yield server


@pytest.mark.parametrize("name, section, line, source", BLOCKS,
                         ids=[f"{b[0]}:{b[2]}" for b in BLOCKS])
def test_block_runs(name, section, line, source, fake, tmp_path):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ANTHROPIC_", "OPENAI_", "MISTRAL_", "LITELLM_", "MODEL"))}
    env.update(fake.environment("anthropic"))
    env.pop("MODEL")  # each provider's default model, which has a price
    env.update(OPENAI_API_KEY="test-key", OPENAI_BASE_URL=fake.url,
               PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(taskmill.__file__)),
                                           os.path.dirname(_taskmill.__file__)]))
    if "postgresql://" in source:
        # A program on a pool gets its URL from TASKMILL_POOL: a pool of its own on the test
        # server.
        server = os.environ.get("TASKMILL_TEST_POSTGRES")
        if not server:
            pytest.skip("TASKMILL_TEST_POSTGRES is not set: no PostgreSQL for this program")
        env["TASKMILL_POOL"] = f"{server}{'&' if '?' in server else '?'}pool=docs-{line}-{os.getpid()}"
    program = tmp_path / "program.py"
    program.write_text(source)
    test = tmp_path / "test_program.py"
    if "@pytest.fixture" in source:  # a fixture: collected by pytest, with one test using it
        fixture = re.search(r"def (\w+)\(", source).group(1)
        test.write_text(source + f"\n\ndef test_uses_it({fixture}):\n    assert {fixture}\n")
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(test)]
    else:
        command = [sys.executable, str(program)]
    run = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, f"{name}:{line} ({section})\n{run.stdout}\n{run.stderr}"
