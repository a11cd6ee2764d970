"""Tool calls that wait for a person: the call is stored as waiting, decided from this
process, another one or the command line, and run once when approved; checked against the
fake provider, with the stored state read back by reopening the directory."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest

import _taskmill
from taskmill import Agent, Anthropic, Mill, TaskError, TaskNotFoundError, outcome, tool

ROOT = Path(__file__).resolve().parent.parent


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), *sys.path]))
    return env


def cli(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "taskmill", *args], capture_output=True,
                          text=True, env=child_env(), timeout=60)


def quiet(mill: Mill) -> Mill:
    mill.on_event(lambda m, e: None)
    return mill


class Tools:
    """A deploy tool that needs approval (always, or by a rule) and a lookup that does not;
    each call is counted."""

    def __init__(self, rule: Any = True) -> None:
        self.deployed: list[str] = []
        self.looked_up: list[str] = []

        @tool(requires_approval=rule)
        def deploy(service: str) -> str:
            """Deploy a service."""
            self.deployed.append(service)
            return f"deployed {service}"

        @tool
        def lookup(service: str) -> str:
            """Look a service up."""
            self.looked_up.append(service)
            return f"{service} is healthy"

        self.deploy, self.lookup = deploy, lookup

    def agent(self, fake: Any) -> Agent:
        return (Agent().provider(Anthropic("k", base_url=fake.url)).model("claude-test")
                .tool(self.deploy).tool(self.lookup))


def tool_results(request: Any) -> dict[str, Any]:
    """The tool results of a request's last message, by call id."""
    last = request.json()["messages"][-1]["content"]
    return {b["tool_use_id"]: b for b in last if b.get("type") == "tool_result"}


def result_text(block: dict[str, Any]) -> str:
    content = block["content"]
    return content if isinstance(content, str) else "".join(c["text"] for c in content)


def events(mill: Mill, name: str) -> list[Any]:
    return [e for e in mill.find_events(f"event.name = {name}")]


@pytest.mark.parametrize("case", ["approve", "deny", "mixed", "predicate"])
async def test_a_call_waits_for_its_decision_and_the_model_reads_the_outcome(
        fake_provider, tmp_path, case):
    tools = Tools(rule=(lambda args: args["service"] == "prod") if case == "predicate" else True)
    if case == "mixed":
        fake_provider.reply_tool_calls(("lookup", {"service": "api"}), ("deploy", {"service": "api"}))
    elif case == "predicate":
        fake_provider.reply_tool_calls(("deploy", {"service": "staging"}), ("deploy", {"service": "prod"}))
    else:
        fake_provider.reply_tool_call("deploy", {"service": "api"})
    fake_provider.reply("Done.")
    d = str(tmp_path / "m")
    mill = quiet(Mill(d))
    mill.add_agent(tools.agent(fake_provider))
    mill.add_task("ship it")

    # finish() does not wait for a decision that may never come: the task is left waiting.
    assert await mill.finish() == []
    (waiting,) = mill.pending_approvals()
    service = "prod" if case == "predicate" else "api"
    assert (waiting.task_id, waiting.tool, waiting.arguments) == ("t-1", "deploy", {"service": service})
    # Only what needed no approval ran: the lookup of the mixed reply, the staging deploy.
    assert tools.deployed == (["staging"] if case == "predicate" else [])
    assert tools.looked_up == (["api"] if case == "mixed" else [])
    assert mill.get_task("t-1").is_in_progress()
    assert [t.get_id() for t in mill.find_tasks("task.awaiting_approval = true")] == ["t-1"]
    assert [e.get_data()["call_id"] for e in events(mill, "approval_requested")] == [waiting.call_id]
    now = outcome(mill)
    assert [a.call_id for a in now.pending_approvals] == [waiting.call_id]
    assert now["t-1"].reason == f"waiting for approval of deploy ({waiting.call_id})"
    # The waiting is stored: another view of the directory sees the same call.
    view = Mill.open_readonly(d)
    assert [(a.task_id, a.call_id) for a in view.pending_approvals()] == [("t-1", waiting.call_id)]

    reason = "not on Fridays <b>{{ task_id }}</b>"
    if case == "deny":
        mill.deny("t-1", waiting.call_id, reason=reason, by="ops")
    else:
        waiting.approve(by="ops")
    assert await mill.finish() == ["Done."]

    assert tools.deployed == {"approve": ["api"], "deny": [], "mixed": ["api"],
                              "predicate": ["staging", "prod"]}[case]
    assert mill.pending_approvals() == []
    assert mill.find_tasks("task.awaiting_approval = true") == []
    second = fake_provider.requests[-1]
    results = tool_results(second)
    answered = results[waiting.call_id]
    if case == "deny":
        # The reason reaches the model as it was written: not rendered, not marked up.
        assert answered["is_error"] is True
        assert reason in result_text(answered)
        (denied,) = events(mill, "approval_denied")
        assert denied.get_data() == {"call_id": waiting.call_id, "tool_name": "deploy", "by": "ops",
                                     "reason": reason}
    else:
        assert result_text(answered) == f"deployed {service}"
        (granted,) = events(mill, "approval_granted")
        assert granted.get_data()["by"] == "ops"
    # Every call of the reply is answered, in the order the model made them.
    assert len(results) == (2 if case in ("mixed", "predicate") else 1)
    # Reopened, the conversation keeps how each call was decided.
    reopened = Mill.open_readonly(d)
    blocks = [c.get_data() for r in reopened.get_task("t-1").get_replies() for c in r.get_content()
              if c.get_kind() == "tool_result" and "approval" in c.get_data()]
    assert [b["approval"]["state"] for b in blocks] == ["denied" if case == "deny" else "done"]
    assert blocks[0]["approval"]["by"] == "ops"


async def test_deciding_a_call_that_is_not_waiting_changes_nothing(fake_provider, tmp_path):
    tools = Tools()
    fake_provider.reply_tool_call("deploy", {"service": "api"})
    fake_provider.reply("Done.").reply("Done.")
    mill = quiet(Mill(str(tmp_path / "m")))
    mill.add_agent(tools.agent(fake_provider))
    mill.add_task("ship it")
    mill.add_task("another")
    # The one agent works the other task while the first waits.
    assert await mill.finish() == ["Done."]
    (waiting,) = mill.pending_approvals()
    call = waiting.call_id

    def replies() -> list[Any]:
        return [c.get_data() for r in mill.get_task("t-1").get_replies() for c in r.get_content()]

    before = replies()
    cases = [
        (lambda: mill.approve("t-1", "call_nope"), TaskError,
         "call `call_nope` of task t-1 is not waiting for approval"),
        (lambda: mill.approve("t-9", call), TaskNotFoundError, "Task t-9 not found"),
    ]
    for decide, error, message in cases:
        with pytest.raises(error, match=f"^{message}$"):
            decide()
    assert replies() == before and mill.pending_approvals()[0].call_id == call

    mill.approve("t-1", call)
    # Twice, or the other way after the first: refused, the first decision stands.
    for decide in (lambda: mill.approve("t-1", call), lambda: mill.deny("t-1", call, reason="no")):
        with pytest.raises(TaskError, match=f"^call `{call}` of task t-1 was already approved$"):
            decide()
    assert await mill.finish() == ["Done.", "Done."]
    assert tools.deployed == ["api"]
    # On a finished task.
    with pytest.raises(TaskError, match=f"^call `{call}` of task t-1 is not waiting for approval: "
                                        "the task is finished$"):
        mill.approve("t-1", call)
    assert len(events(mill, "approval_granted")) == 1


async def test_a_handler_decides_as_the_call_starts_waiting(fake_provider, tmp_path):
    tools = Tools()
    fake_provider.reply_tool_call("deploy", {"service": "api"})
    fake_provider.reply_tool_call("deploy", {"service": "db"})
    fake_provider.reply("Done.")
    mill = quiet(Mill(str(tmp_path / "m")))
    seen: list[str] = []

    def on_approval(m: Mill, call: Any) -> None:
        seen.append(call.arguments["service"])
        if call.arguments["service"] == "api":
            call.approve()
        else:
            call.deny(reason="databases are not deployed")

    mill.on_approval(on_approval)
    mill.add_agent(tools.agent(fake_provider))
    mill.add_task("ship it")
    assert await mill.finish() == ["Done."]
    assert seen == ["api", "db"] and tools.deployed == ["api"]


CRASH_PROGRAM = """
    import asyncio, sys, time
    from taskmill import Agent, Anthropic, Mill, tool
    url, directory, log, phase = sys.argv[1:5]

    @tool(requires_approval=True)
    def deploy(service: str) -> str:
        \"\"\"Deploy a service.\"\"\"
        with open(log, "a") as f:
            f.write(service + "\\n")
        return f"deployed {service}"

    async def finish():
        return await mill.finish()

    mill = Mill(directory)
    mill.on_event(lambda m, e: None)
    mill.add_agent(Agent().provider(Anthropic("k", base_url=url)).model("claude-test").tool(deploy))
    if phase == "first":
        mill.add_task("ship it")
        mill.on_approval(lambda m, call: print("waiting", call.call_id, flush=True))
        asyncio.run(finish())
        time.sleep(600)  # killed here, the call still waiting
    else:
        print("results", asyncio.run(finish()), flush=True)
"""


def spawn(*args: str) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(CRASH_PROGRAM), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env())


def test_a_call_waiting_in_a_killed_process_runs_once_when_approved_later(fake_provider, tmp_path):
    fake_provider.reply_tool_call("deploy", {"service": "api"})
    fake_provider.reply("Done.")
    d, log = tmp_path / "m", tmp_path / "deployed.log"
    child = spawn(fake_provider.url, str(d), str(log), "first")
    assert child.stdout is not None
    line = child.stdout.readline()
    assert line.startswith("waiting "), child.stderr.read() if child.stderr else ""
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)

    # No process holds the directory: the command line decides on it directly.
    listed = cli("approvals", str(d), "--json")
    assert listed.returncode == 0, listed.stderr
    (item,) = [json.loads(x) for x in listed.stdout.splitlines()]
    assert (item["task_id"], item["tool"], item["arguments"]) == ("t-1", "deploy", {"service": "api"})
    approved = cli("approve", str(d), "t-1")
    assert approved.returncode == 0, approved.stderr
    assert Mill.open_readonly(str(d)).pending_approvals() == []

    second = spawn(fake_provider.url, str(d), str(log), "second")
    out, err = second.communicate(timeout=60)
    assert "results ['Done.']" in out, err
    assert log.read_text() == "api\n"
    # Approving it again is refused, and nothing runs.
    again = cli("approve", str(d), "t-1", item["call_id"])
    assert again.returncode != 0 and "is not waiting for approval" in again.stderr
    assert log.read_text() == "api\n"


async def test_the_command_line_decides_beside_the_running_process(fake_provider, tmp_path):
    tools = Tools()
    fake_provider.reply_tool_calls(("deploy", {"service": "api"}), ("deploy", {"service": "db"}))
    fake_provider.reply("Done.")
    d = str(tmp_path / "m")
    mill = quiet(Mill(d))
    mill.add_agent(tools.agent(fake_provider))
    mill.add_task("ship it")
    assert await mill.finish() == []
    first, second = mill.pending_approvals()

    # Two calls wait: the command line asks which.
    ambiguous = cli("approve", d, "t-1")
    assert ambiguous.returncode != 0 and "2 calls waiting" in ambiguous.stderr
    listed = cli("approvals", d)
    assert first.call_id in listed.stdout and "deploy" in listed.stdout
    shown = cli("show", d, "t-1")
    assert shown.returncode == 0 and "waiting for approval" in shown.stdout, shown.stderr

    approved = cli("approve", d, "t-1", first.call_id, "--by", "alice")
    assert approved.returncode == 0 and "left for the process" in approved.stdout, approved.stderr
    # Decided twice: refused, whether the holder applied the first decision yet or not.
    twice = cli("deny", d, "t-1", first.call_id)
    assert twice.returncode != 0 and ("already decided" in twice.stderr
                                      or "not waiting for approval" in twice.stderr)
    denied = cli("deny", d, "t-1", second.call_id, "--reason", "not the database")
    assert denied.returncode == 0, denied.stderr
    unknown = cli("approve", d, "t-1", "call_nope")
    assert unknown.returncode != 0 and "not waiting for approval" in unknown.stderr

    # The running process takes both decisions up by itself, within about a second; until
    # then finish() leaves the waiting task alone.
    for _ in range(600):
        if not mill.pending_approvals():
            break
        await asyncio.sleep(0.05)
    assert await mill.finish() == ["Done."]
    assert tools.deployed == ["api"]
    granted = events(mill, "approval_granted")
    assert [e.get_data()["by"] for e in granted] == ["alice"]
    results = tool_results(fake_provider.requests[-1])
    assert "not the database" in result_text(results[second.call_id])
    assert not (tmp_path / "m" / "tasks" / "t-1" / "decisions").exists()
    # A decision left for the holder and not yet applied refuses a second one.
    post = getattr(_taskmill, "_post_decision")
    post(str(tmp_path / "held"), "t-1", "c1", True)
    with pytest.raises(TaskError, match="^call `c1` of task t-1 was already decided; the process "
                                        "that holds the directory has not applied that decision yet$"):
        post(str(tmp_path / "held"), "t-1", "c1", False, "no")
    shown = cli("show", d, "t-1").stdout
    assert "approved by alice" in shown and "denied: not the database" in shown
    assert "waiting for approval" not in shown
    page = tmp_path / "report.html"
    assert cli("report", d, "-o", str(page)).returncode == 0
    html = page.read_text()
    assert "approved by alice" in html and "denied: not the database" in html


@pytest.mark.parametrize("how", ["agent", "handle"])
async def test_a_built_in_tool_is_marked_by_name_or_on_its_handle(fake_provider, tmp_path, how):
    from taskmill import WriteFileTool

    work = tmp_path / "work"
    work.mkdir()
    fake_provider.reply_tool_call("write_file", {"path": "a.txt", "content": "x"})
    fake_provider.reply("Done.")
    mill = quiet(Mill(str(tmp_path / "m")))
    agent = Agent().provider(Anthropic("k", base_url=fake_provider.url)).model("claude-test")
    agent = agent.dir(str(work))
    if how == "agent":
        agent = agent.tool(WriteFileTool()).requires_approval("write_file",
                                                              when=lambda a: a["path"] == "a.txt")
    else:
        agent = agent.tool(WriteFileTool().requires_approval())
    mill.add_agent(agent)
    mill.add_task("write")
    assert await mill.finish() == []
    (call,) = mill.pending_approvals()
    assert call.tool == "write_file" and not (work / "a.txt").exists()
    call.deny(reason="read only today")
    assert await mill.finish() == ["Done."]
    assert not (work / "a.txt").exists()


def test_a_call_cut_short_by_a_crash_is_never_run_again(fake_provider, tmp_path):
    """An approved call is stored as started before it runs: one found started after a crash
    (the process died while it ran) gets a result saying its outcome is unknown."""
    fake_provider.reply_tool_call("deploy", {"service": "api"})
    fake_provider.reply("Done.")
    d, log = tmp_path / "m", tmp_path / "deployed.log"
    child = spawn(fake_provider.url, str(d), str(log), "first")
    assert child.stdout is not None
    assert child.stdout.readline().startswith("waiting ")
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)
    # As a process that died inside the call would have left it.
    replies = d / "tasks" / "t-1" / "replies.jsonl"
    text = replies.read_text()
    assert text.count('"state":"pending"') == 1
    replies.write_text(text.replace('"state":"pending"', '"state":"started"'))

    second = spawn(fake_provider.url, str(d), str(log), "second")
    out, err = second.communicate(timeout=60)
    assert "results ['Done.']" in out, err
    assert not log.exists()
    (answered,) = tool_results(fake_provider.requests[-1]).values()
    assert "outcome is unknown" in result_text(answered) and answered["is_error"] is True
