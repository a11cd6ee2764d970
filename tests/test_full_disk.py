"""A Mill on a disk that fills up: what was acknowledged is on disk, what could not be written
is refused or undone and said, and everything works again once there is space.

Each case runs in a child process with a private mount namespace holding a small tmpfs, so
the disk really is full (ENOSPC from the kernel). Where neither `unshare -Urm` nor a root
`unshare -m` can mount one, the tests are skipped."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.fakes.provider_server import Reply


def _mount_prefix() -> list[str] | None:
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-Urm"], ["unshare", "-m"]):
        probe = subprocess.run(
            [*prefix, "sh", "-c", 'd=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs "$d"'],
            capture_output=True)
        if probe.returncode == 0:
            return prefix
    return None


_PREFIX = _mount_prefix()
pytestmark = pytest.mark.skipif(_PREFIX is None, reason="cannot mount a small tmpfs here")


def on_small_disk(tmp_path: Path, size: str, script: str, *args: str) -> dict:
    """Runs `script` with sys.argv[1] a fresh tmpfs of `size`; gives the JSON it printed last."""
    disk = tmp_path / "disk"
    disk.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    shell = 'mount -t tmpfs -o size="$1" tmpfs "$2" && shift 2 && exec "$@"'
    proc = subprocess.run(
        [*_PREFIX, "sh", "-c", shell, "sh", size, str(disk), sys.executable, "-c",
         textwrap.dedent(script), str(disk), *args],
        capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return {**json.loads(proc.stdout.splitlines()[-1]), "stderr": proc.stderr}


ADD_UNTIL_FULL = """
    import json, os, sys
    from taskmill import IoError, Mill

    disk = sys.argv[1]
    filler = os.path.join(disk, "filler")
    with open(filler, "wb") as f:
        f.write(b"\\0" * 96 * 1024)  # given back below
    mill = Mill(os.path.join(disk, "m"))
    events = []
    mill.on_event(lambda m, e: events.append([e.get_name(), e.get_task_id(), e.get_data()]))
    acknowledged, errors = [], []
    for n in range(5000):
        try:
            acknowledged.append(mill.add_task(f"task {n}"))
        except IoError as e:
            errors.append([str(e), e.errno])
            if len(errors) == 3:
                break
    in_memory = [t.get_id() for t in mill.get_tasks()]
    os.remove(filler)
    after = mill.add_task("after the space came back")
    mill.close()
    reopened = [t.get_id() for t in Mill(os.path.join(disk, "m")).get_tasks()]
    print(json.dumps({"acknowledged": acknowledged, "errors": errors, "in_memory": in_memory,
                      "after": after, "reopened": reopened,
                      "failures": [e for e in events if e[0] == "write_failed"]}))
"""


def test_add_task_on_a_full_disk_raises_and_keeps_nothing_it_could_not_write(tmp_path):
    out = on_small_disk(tmp_path, "256k", ADD_UNTIL_FULL)
    acknowledged, errors = out["acknowledged"], out["errors"]
    assert acknowledged and len(errors) == 3
    for message, errno in errors:
        assert errno == 28
        assert message.startswith("could not write ") and "/m/tasks/t-" in message
        assert message.endswith("/task.json: No space left on device (os error 28)")
    # Every id handed out is on disk, and nothing else is in memory.
    assert out["in_memory"] == acknowledged
    assert out["reopened"] == acknowledged + [out["after"]]
    # Each refusal was announced, naming the file; none names a task that exists.
    assert [f[2]["change"] for f in out["failures"]] == ["task_created"] * 3
    assert all(f[1] not in out["reopened"] for f in out["failures"])
    assert all(f[2]["path"].endswith(f"/tasks/{f[1]}/task.json") for f in out["failures"])


RUN_UNTIL_FULL = """
    import asyncio, json, os, sys
    from taskmill import Agent, Anthropic, Mill

    disk, url = sys.argv[1], sys.argv[2]
    folder = os.path.join(disk, "m")
    filler = os.path.join(disk, "filler")
    announced, events, filled = [], [], []

    def fill():
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            while True:
                os.write(fd, b"\\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)

    def on_event(mill, e):
        name, task = e.get_name(), e.get_task_id()
        events.append([name, task, e.get_data()])
        if name == "task_finished":
            # Announced: so it must be finished where a reopen looks.
            with open(os.path.join(folder, "tasks", task, "task.json")) as f:
                announced.append([task, json.load(f)["status"]])
        if name == "request_finished" and task == "t-2" and not filled:
            filled.append(True)
            fill()  # the answer is in; its result will not fit

    mill = Mill(folder)
    mill.on_event(on_event)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=url)).model("claude-test"))
    for n in (1, 2, 3):
        mill.add_task(f"task {n}")

    async def main():
        first = await mill.finish()
        first_reason = mill.get_finish_reason()
        t2 = mill.get_task("t-2")
        between = [t2.get_status(), t2.get_result()]
        os.remove(filler)
        second = await mill.finish()
        return first, first_reason, between, second, mill.get_finish_reason()

    first, first_reason, between, second, second_reason = asyncio.run(main())
    mill.close()
    reopened = {t.get_id(): [t.get_status(), t.get_result()]
                for t in Mill.open_readonly(folder).get_tasks()}
    print(json.dumps({"first": first, "first_reason": first_reason, "between": between,
                      "second": second, "second_reason": second_reason,
                      "announced": announced, "events": events, "reopened": reopened}))
"""


def test_a_run_that_fills_the_disk_stops_without_announcing_and_resumes(tmp_path, fake_provider):
    fake_provider.script(
        Reply.anthropic(text="one"),
        Reply.anthropic(text="two"),        # its result cannot be written
        # t-3, and t-2 resumed after a corrective, in whichever order the agent takes them.
        Reply.anthropic(text="later"),
        Reply.anthropic(text="later"),
    )
    out = on_small_disk(tmp_path, "1m", RUN_UNTIL_FULL, fake_provider.url)

    assert out["first"] == ["one"]
    assert out["first_reason"].startswith("write_failed(")
    assert out["first_reason"].endswith(
        "/m/tasks/t-2/result.json: No space left on device (os error 28))")
    # Nothing announced was missing on disk, and the refused result was not kept.
    assert all(status == "finished" for _, status in out["announced"])
    assert out["between"] == ["in_progress", None]
    failures = [e for e in out["events"] if e[0] == "write_failed"]
    assert [(e[1], e[2]["change"]) for e in failures] == [("t-2", "result")]
    assert failures[0][2]["message"] == "No space left on device (os error 28)"
    names = [e[:2] for e in out["events"]]
    first_run = names[: names.index(["run_finished", ""]) + 1]
    assert ["task_finished", "t-2"] not in first_run and ["task_finished", "t-1"] in first_run
    assert out["events"][len(first_run) - 1][2] == {
        "outcome": {"write_failed": out["first_reason"][len("write_failed("):-1]}}

    assert out["second"] == ["one", "later", "later"]
    assert out["second_reason"] == "drained"
    assert out["reopened"] == {"t-1": ["finished", "one"], "t-2": ["finished", "later"],
                               "t-3": ["finished", "later"]}
