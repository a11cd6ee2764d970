"""Knowledge, Pages and Page from Python, and knowledge stores shared by running agents."""

import subprocess
import sys
import textwrap

import pytest

from taskmill import Agent, Anthropic, Knowledge, Mill, Page, Pages, Task
from tests.fakes.provider_server import Reply


def test_store_surface(tmp_path):
    store = Knowledge(str(tmp_path / "k"))
    assert (tmp_path / "k" / "pages").is_dir()
    assert not (tmp_path / "k" / "index.md").exists()
    assert store.get_index_char_limit() == 12000
    assert store.get_index() == ""

    pages = store.get_pages()
    assert isinstance(pages, Pages)
    page = Page("My Notes", "  Notes about the build  ", "# Build\nuse make", kind="Fact", tags=["a", "b"])
    assert page.get_slug() == "My Notes" and page.get_description() == "  Notes about the build  "
    pages.save(page)
    assert pages.get_page("my notes").get_slug() == "my-notes"
    got = pages.get_page("MY_NOTES")
    assert (got.get_kind(), got.get_description(), got.get_content(), got.get_tags()) == (
        "Fact", "Notes about the build", "# Build\nuse make\n", ["a", "b"])
    assert store.get_index() == "- **my-notes**: Notes about the build"

    pages.save(Page("second", "Another page", "text"))
    assert [p.get_slug() for p in pages.get_all()] == ["my-notes", "second"]
    # The limit applies at once, for every holder of the store.
    assert store.set_index_char_limit(100) is store
    index = store.get_index()
    assert len(index.encode()) <= 100 or index.startswith("2 more pages are not listed")
    store.set_index_char_limit(0)
    assert store.get_index() == (
        f"2 more pages are not listed. Read the full index at {(tmp_path / 'k').resolve() / 'index.md'}.")

    pages.remove("Second")
    assert [p.get_slug() for p in pages.get_all()] == ["my-notes"]
    store.clear()
    assert pages.get_all() == [] and store.get_index() == ""


def test_errors_and_argument_types(tmp_path):
    pages = Knowledge(str(tmp_path)).get_pages()
    with pytest.raises(RuntimeError, match="^Page `missing` not found$"):
        pages.get_page("missing")
    with pytest.raises(RuntimeError, match="^Page `x-y` not found$"):
        pages.remove("X y")
    for page, text in [
        (Page("s", "   ", "c"), "Description must not be empty"),
        (Page("s", "d", " \n"), "Content must not be empty"),
        (Page("...", "d", "c"), "Slug must not be empty"),
        (Page("s", "two\nlines", "c"), "Description must not contain a line break"),
        (Page("s", "d", "c", kind="a\r\nb"), "Kind must not contain a line break"),
        (Page("s", "d", "c", tags=["x\ny"]), "Tag must not contain a line break"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            pages.save(page)
        assert str(raised.value) == text
    assert pages.get_all() == []

    (tmp_path / "blocker").write_text("a file")
    with pytest.raises(RuntimeError, match=r"^Not a directory \(os error 20\)$"):
        Knowledge(str(tmp_path / "blocker" / "k"))
    with pytest.raises(TypeError):
        Knowledge(tmp_path)  # a path object, not a str
    with pytest.raises(TypeError):
        Pages()
    with pytest.raises(TypeError):
        Knowledge(str(tmp_path)).set_index_char_limit(-1)
    with pytest.raises(TypeError):
        Page("s", "d", "c", tags=[1])
    with pytest.raises(TypeError):
        Agent().knowledge(str(tmp_path))


def test_page_record_and_docs():
    page = Page("a", "d", "c")
    assert repr(page) == 'Page(slug="a", kind="Knowledge")'
    assert repr(Page('say "hi"\n', "d", "c", kind="K")) == 'Page(slug="say \\"hi\\"\\n", kind="K")'
    assert page.get_tags() == [] and Page("a", "d", "c", tags=None).get_tags() == []
    tagged = Page("a", "d", "c", tags=["x"])
    tagged.get_tags().append("y")
    assert tagged.get_tags() == ["x"]

    assert Knowledge.__text_signature__ == "(knowledge_dir)"
    assert Knowledge.__doc__ == (
        "`Knowledge` allows agents to share insights or learnings, kept on disk under\none directory.")
    assert Page.__text_signature__ == '(slug, description, content, kind="Knowledge", tags=None)'
    assert "one thing an agent learned" in Page.__doc__
    assert "No write is ever refused for being too large." in Knowledge.set_index_char_limit.__doc__
    assert "Raises when there is none." in Pages.get_page.__doc__
    assert "Share a knowledge store and register its knowledge tool." in Agent.knowledge.__doc__


WRITER = textwrap.dedent("""
    import sys
    from taskmill import Knowledge, Page
    store = Knowledge(sys.argv[1])
    pages = store.get_pages()
    me = sys.argv[2]
    for i in range(15):
        pages.save(Page(f"shared {i % 3}", f"written by {me}", me * (500 + i)))
        pages.save(Page(f"{me} {i}", f"own page {i}", "x"))
""")


def test_stores_written_by_other_processes(tmp_path):
    store_dir = tmp_path / "k"
    (store_dir).mkdir()
    (store_dir / "memory.jsonl").write_text('{"content": "old note", "added_at": 1}\n')
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(store_dir), name]) for name in "abc"]
    assert [w.wait(timeout=60) for w in writers] == [0, 0, 0]

    # A store opened afterwards indexes every page the earlier processes wrote, each whole.
    store = Knowledge(str(store_dir))
    pages = store.get_pages()
    slugs = [p.get_slug() for p in pages.get_all()]
    assert len(slugs) == 3 + 3 * 15 + 1 and slugs == sorted(slugs)
    assert "legacy-notes" in slugs and not (store_dir / "memory.jsonl").exists()
    for i in range(3):
        page = pages.get_page(f"shared-{i}")
        writer = page.get_description().removeprefix("written by ")
        assert page.get_content() == writer * len(page.get_content().rstrip("\n")) + "\n"
    lines = (store_dir / "index.md").read_text().splitlines()
    assert all(line.startswith("* [") and "](pages/" in line for line in lines)


def _anthropic(fake, prefix):
    return Anthropic("test-key", base_url=fake.url + prefix)


def _system(request):
    system = request.json()["system"]
    return system if isinstance(system, str) else "".join(block["text"] for block in system)


async def test_two_agents_share_a_store_in_one_run(fake_provider, tmp_path):
    store = Knowledge(str(tmp_path / "k"))
    fake_provider.script(
        Reply.anthropic(tool_calls=[("w1", "knowledge", {
            "action": "write", "slug": "Deploy Config", "description": "How the service deploys",
            "content": "# Deploy\nRun make deploy."})], stop_reason="tool_use", path="/w/v1/messages"),
        Reply.anthropic(text="written", stop_reason="end_turn", path="/w/v1/messages"),
        Reply.anthropic(tool_calls=[("r1", "knowledge", {"action": "read", "slug": "deploy-config"})],
                        stop_reason="tool_use", path="/r/v1/messages"),
        Reply.anthropic(text="read", stop_reason="end_turn", path="/r/v1/messages"),
    )
    mill = Mill(str(tmp_path / "m"))
    names = []

    def on_event(m, event):
        names.append(event.get_name())
        # The reader's task only exists once the page is written, so its prompt shows it.
        if event.get_name() == "knowledge_written":
            m.add_task(Task("use what is known", label="r"))

    mill.on_event(on_event)
    writer = Agent().label("w").role("You write.").provider(_anthropic(fake_provider, "/w")).model("m")
    reader = Agent().label("r").provider(_anthropic(fake_provider, "/r")).model("m")
    assert writer.knowledge(store) is writer
    mill.add_agent(writer)
    mill.add_agent(reader.knowledge(store))
    mill.add_task(Task("learn something", label="w"))
    assert await mill.finish() == ["written", "read"]

    by_path = {}
    for request in fake_provider.requests:
        by_path.setdefault(request.path, []).append(request)
    writer_requests, reader_requests = by_path["/w/v1/messages"], by_path["/r/v1/messages"]
    assert [t["name"] for t in writer_requests[0].json()["tools"]] == ["knowledge", "finish"]
    assert "## Knowledge" not in _system(writer_requests[0])
    assert _system(reader_requests[0]).endswith("## Knowledge\n\n- **deploy-config**: How the service deploys")
    [result] = [b for b in reader_requests[1].json()["messages"][-1]["content"] if b["type"] == "tool_result"]
    content = result["content"]
    text = content if isinstance(content, str) else "".join(part["text"] for part in content)
    assert text == "# Deploy\nRun make deploy.\n"

    written = mill.find_events("event.name = knowledge_written")
    assert [(e.get_data(), e.get_task_id()) for e in written] == [({"slug": "Deploy Config"}, "t-1")]
    assert [e.get_task_id() for e in mill.find_events("event.name = knowledge_read")] == ["t-2"]
    assert store.get_pages().get_page("deploy config").get_description() == "How the service deploys"


async def test_default_store_is_read_from_the_working_directory(fake_provider, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fake_provider.script(Reply.anthropic(text="one", stop_reason="end_turn"),
                         Reply.anthropic(text="two", stop_reason="end_turn"))
    # Without a store directory an agent neither creates one nor shows an index.
    mill = Mill(str(tmp_path / "m1"))
    mill.on_event(lambda m, e: None)
    mill.add_agent(Agent().role("Be brief.").provider(_anthropic(fake_provider, "")).model("m"))
    mill.add_task("first")
    assert await mill.finish() == ["one"]
    assert not (tmp_path / ".taskmill").exists()
    assert _system(fake_provider.requests[0]) == "Be brief."

    pages = Knowledge(".taskmill/knowledge").get_pages()
    pages.save(Page("house style", "Tabs, never spaces", "x"))
    mill = Mill(str(tmp_path / "m2"))
    mill.on_event(lambda m, e: None)
    mill.add_agent(Agent().provider(_anthropic(fake_provider, "")).model("m"))
    mill.add_task("second")
    assert await mill.finish() == ["two"]
    assert _system(fake_provider.requests[1]) == "## Knowledge\n\n- **house-style**: Tabs, never spaces"
    # Only the knowledge tool's holders get the tool; the default store is just shown.
    assert [t["name"] for t in fake_provider.requests[1].json()["tools"]] == ["finish"]
