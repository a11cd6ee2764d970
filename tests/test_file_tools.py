"""The file and search tool functions from Python, and an agent that confines them to its
directory, through a real run against the fake provider."""

import json

from taskmill import (
    Agent,
    Anthropic,
    EditFileTool,
    GlobTool,
    GrepTool,
    ListDirectoryTool,
    Mill,
    ReadFileTool,
    Tool,
    WriteFileTool,
    _taskmill,
)
from tests.fakes.provider_server import Reply


def test_tool_functions_return_their_tools():
    handles = [ReadFileTool(), WriteFileTool(), EditFileTool(), GrepTool(), GlobTool(), ListDirectoryTool()]
    assert all(isinstance(h, Tool) for h in handles)
    infos = [_taskmill._tool_info(h) for h in handles]
    assert [i["name"] for i in infos] == ["read_file", "write_file", "edit_file", "grep", "glob", "list_directory"]
    assert [i["concurrent"] for i in infos] == [True, False, False, True, True, True]
    assert GrepTool.__doc__.strip().endswith('Search file contents by regular expression, or by code shape with\n`syntax="code"`.')


async def test_confined_agent_keeps_its_tools_inside(fake_provider, tmp_path):
    work, outside = tmp_path / "work", tmp_path / "outside"
    work.mkdir()
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    (work / "notes.txt").write_text("alpha\nbeta\n")
    (work / "link.txt").symlink_to(outside / "secret.txt")
    calls = [
        ("c1", "read_file", {"path": "notes.txt", "offset": 2}),
        ("c2", "read_file", {"path": "../outside/secret.txt"}),
        ("c3", "read_file", {"path": "link.txt"}),
        ("c4", "write_file", {"path": str(outside / "new.txt"), "content": "x"}),
        ("c5", "grep", {"pattern": "beta", "output_mode": "content"}),
        ("c6", "edit_file", {"path": "notes.txt", "old_string": "alpha", "new_string": "gamma"}),
    ]
    fake_provider.script(
        Reply.anthropic(tool_calls=calls, stop_reason="tool_use"),
        Reply.anthropic(tool_calls=[("f", "finish", {})], stop_reason="tool_use"),
    )
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    agent = (Agent().provider(Anthropic("test-key", base_url=fake_provider.url)).model("claude-test")
             .dir(str(work)).confine_files()
             .tools([ReadFileTool(), WriteFileTool(), EditFileTool(), GrepTool()]))
    mill.add_agent(agent)
    mill.add_task("look around")
    await mill.finish()

    blocks = fake_provider.requests[1].json()["messages"][-1]["content"]
    results = {b["tool_use_id"]: b for b in blocks if b["type"] == "tool_result"}
    text = {cid: results[cid]["content"] for cid in results}
    assert text["c1"] == "2\tbeta"
    outside_note = "is outside the working directory {}, and this agent's file tools are confined to it.".format(work)
    for cid in ("c2", "c3", "c4"):
        assert results[cid].get("is_error") and outside_note in text[cid], text[cid]
    assert json.loads(text["c5"])["content"] == "notes.txt:2:1:beta"
    assert text["c6"] == "Edited notes.txt: replaced 1 occurrence(s)"
    assert (work / "notes.txt").read_text() == "gamma\nbeta\n"
    assert not (outside / "new.txt").exists()
