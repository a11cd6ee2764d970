"""The Python CommandTool handle: building, what it registers, and real calls through a run
against the fake provider (a child process per call, a host timeout that kills it)."""

import os
import time

import pytest

from taskmill import Agent, Anthropic, CommandTool, InternalFailure, Mill, _taskmill
from tests.fakes.provider_server import Reply


def info(handle):
    return _taskmill._tool_info(handle)


def agent_for(fake):
    return Agent().provider(Anthropic("test-key", base_url=fake.url)).model("claude-test")


def tool_results(request):
    blocks = request.json()["messages"][-1]["content"]
    return {b["tool_use_id"]: (b["content"], bool(b.get("is_error"))) for b in blocks if b["type"] == "tool_result"}


def test_builder_returns_the_handle_and_registers_a_copy():
    git = CommandTool("git")
    assert git.allow("git log *") is git
    assert git.deny("git log --all*") is git
    assert git.allow_flag("--oneline") is git
    assert git.deny_flag("-p") is git
    assert git.concurrent(True) is git
    got = info(git)
    assert got["name"] == "git" and got["concurrent"] is True
    assert got["description"].endswith(
        "Allowed: `git log *`.\nAllowed flags: `--oneline`, and no other.\nDenied: `git log --all*`.\n"
        "Denied flags: `-p`.")
    assert got["schema"]["required"] == ["command"]
    assert got["timeout"] == {"argument": "timeout_ms", "default_ms": 120000, "maximum_ms": 600000}

    # The host's limit replaces the model's timeout_ms; zero means none at all.
    assert git.timeout(30) is git
    assert info(git)["timeout"] == {"fixed_ms": 30000}
    assert info(git.timeout(0))["timeout"] is None
    with pytest.raises(ValueError, match="finite, non-negative"):
        git.timeout(-1)
    assert info(git)["timeout"] is None

    assert git.description("  Run git.  ") is git
    assert info(git)["description"] == "Run git."
    assert CommandTool.__doc__.startswith("Run a command the model calls by `name`")
    assert repr(CommandTool("make")) == 'CommandTool(name="make")'


def test_a_text_that_names_no_flag_is_an_internal_failure():
    tool = CommandTool("rm")
    tool.deny_flag("-r")
    for operation in ("allow_flag", "deny_flag"):
        with pytest.raises(InternalFailure) as raised:
            getattr(tool, operation)("-5")
        assert str(raised.value) == f'{operation}("-5") is not a flag: name one like "--force" or "-f"'
    assert info(tool)["description"].endswith("Denied flags: `-r`.")


async def test_calls_run_real_programs_under_the_rules(fake_provider, tmp_path, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-must-not-leak")
    monkeypatch.setenv("TASKMILL_SEEN", "yes")
    (tmp_path / "keep").write_text("precious")
    fake_provider.script(
        Reply.anthropic(
            tool_calls=[
                ("c1", "echo", {"command": "echo 'a; b' $HOME"}),
                ("c2", "echo", {"command": "echo a; rm keep"}),
                ("c3", "env", {"command": "env"}),
                ("c4", "sh", {"command": "sh -c 'echo no >&2; exit 4'"}),
            ],
            stop_reason="tool_use",
        ),
        Reply.anthropic(tool_calls=[("c5", "finish", {})], stop_reason="tool_use"),
    )
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    agent = agent_for(fake_provider).dir(str(tmp_path))
    agent.tools([CommandTool("echo").allow("echo *"), CommandTool("env"), CommandTool("sh").allow("sh -c *")])
    mill.add_agent(agent)
    mill.add_task("run things")
    await mill.finish()

    results = tool_results(fake_provider.requests[1])
    assert results["c1"] == ("a; b $HOME\n", False)
    assert results["c2"] == (
        "Command 'echo a; rm keep' holds the shell operator `;`. This tool runs one program directly, with "
        "no shell, so make one call per command.", True)
    env_output, failed = results["c3"]
    assert not failed and "TASKMILL_SEEN=yes" in env_output and "sk-must-not-leak" not in env_output
    assert results["c4"] == ("\n--- stderr ---\nno\n", True)
    assert (tmp_path / "keep").read_text() == "precious"


async def test_host_timeout_kills_the_child(fake_provider, tmp_path):
    fake_provider.script(
        Reply.anthropic(
            tool_calls=[("c1", "sh", {"command": "sh -c 'echo $$ > child.pid; exec sleep 300'", "timeout_ms": 0})],
            stop_reason="tool_use",
        ),
        Reply.anthropic(tool_calls=[("c2", "finish", {})], stop_reason="tool_use"),
    )
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    agent = agent_for(fake_provider).dir(str(tmp_path))
    # The host's 2 s wins over the model's timeout_ms of 0 (no limit).
    agent.tool(CommandTool("sh").allow("sh -c *").timeout(2))
    mill.add_agent(agent)
    mill.add_task("wait")
    await mill.finish()

    assert tool_results(fake_provider.requests[1])["c1"] == ("Tool `sh` timed out after 2000ms.", True)
    pid = int((tmp_path / "child.pid").read_text())
    # The abandoned call kills and reaps its child on its own thread; wait for that.
    for _ in range(1000):
        if not os.path.exists(f"/proc/{pid}"):
            break
        time.sleep(0.01)
    assert not os.path.exists(f"/proc/{pid}")


async def test_a_failing_command_s_long_output_is_saved_not_sent(fake_provider, tmp_path):
    fake_provider.script(
        Reply.anthropic(
            tool_calls=[("c1", "sh", {"command": "sh -c 'yes failing | head -c 300000; exit 3'"})],
            stop_reason="tool_use",
        ),
        Reply.anthropic(tool_calls=[("c2", "finish", {})], stop_reason="tool_use"),
    )
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    mill.add_agent(agent_for(fake_provider).dir(str(tmp_path)).tool(CommandTool("sh").allow("sh -c *")))
    task_id = mill.add_task("build")
    await mill.finish()

    saved = tmp_path / "m" / "tasks" / task_id / "outputs" / "c1.txt"
    assert saved.read_text() == "failing\n" * 37500
    text, failed = tool_results(fake_provider.requests[1])["c1"]
    assert failed
    assert text.startswith(f"<persisted-output>Output too large (293.0 KB). Full output saved to: {saved}\n"
                           "Preview (first 2.0 KB):\nfailing\nfailing\n")
    assert len(text) < 3000
    [event] = mill.find_events("event.name = tool_call_failed")
    assert event.get_data()["output_path"] == f"tasks/{task_id}/outputs/c1.txt"
    assert (tmp_path / "m" / "tasks" / task_id / "replies.jsonl").stat().st_size < 20_000
