"""Checks an installed taskmill the way a user meets it, from outside the source tree.

    python tests/install_smoke.py

Run by the interpreter of the environment taskmill was installed into (tests/test_package.py
and scripts/install-check.sh do). The package, the module and the fake provider it ships
(taskmill.testing) must come from site-packages. Prints "install ok" and exits 0, or fails
with the first thing that does not hold.
"""

from __future__ import annotations

import asyncio
import inspect
import sys
import tempfile
from pathlib import Path

import _taskmill  # noqa: E402
import taskmill  # noqa: E402
import taskmill._taskmill  # noqa: E402
import taskmill.testing  # noqa: E402
from taskmill.testing import FakeProvider  # noqa: E402


def check(condition: bool, what: str) -> None:
    if not condition:
        sys.exit(f"install check failed: {what}")


def main() -> None:
    here = Path(__file__).resolve().parent.parent
    for module in (_taskmill, taskmill, taskmill.testing):
        check(here not in Path(module.__file__).resolve().parents,
              f"{module.__name__} imported from the source tree ({module.__file__})")
    check(taskmill._taskmill is _taskmill and sys.modules["taskmill._taskmill"] is _taskmill,
          "taskmill._taskmill is not the module _taskmill")
    check(taskmill.Mill is _taskmill.Mill, "taskmill.Mill is not _taskmill.Mill")
    check(isinstance(taskmill.__version__, str), "taskmill.__version__ is missing")
    check(list(inspect.signature(taskmill.Mill.add_task).parameters) == ["self", "task"],
          "inspect.signature(Mill.add_task)")

    async def run() -> list:
        with FakeProvider() as fake, tempfile.TemporaryDirectory() as tmp:
            fake.reply("Done.")
            mill = taskmill.Mill(str(Path(tmp) / "mill"))
            mill.on_event(lambda m, e: None)
            agent = taskmill.Agent().provider(taskmill.Anthropic("key", base_url=fake.url))
            mill.add_agent(agent.model("claude-test"))
            mill.add_task("say done")
            outcome = await taskmill.run(mill)
            return outcome.raise_for_failures().results

    check(asyncio.run(run()) == ["Done."], "a short agent run against the fake provider")
    print(f"install ok: Python {sys.version.split()[0]}, {Path(_taskmill.__file__).name}")


if __name__ == "__main__":
    main()
