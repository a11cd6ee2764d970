"""The FetchTool handle, and the fetch tool in an agent's run against a local HTTPS site."""

import math
import socket

import pytest

from taskmill import Agent, Anthropic, FetchTool, Mill
from tests.fakes.provider_server import Reply

PAGE = "<html><body><h1>Hi</h1><script>hidden()</script><p>Caf&eacute; <b>au</b> lait</p></body></html>"


def test_methods_change_the_handle_in_place_and_chain():
    tool = FetchTool()
    assert tool.timeout(2.5) is tool
    assert tool.impersonate().allow_private_addresses() is tool
    assert tool.timeout(0) is tool


@pytest.mark.parametrize(
    "seconds, message",
    [
        (-1.0, "timeout must be a finite, non-negative number of seconds"),
        (math.nan, "timeout must be a finite, non-negative number of seconds"),
        (math.inf, "timeout must be a finite, non-negative number of seconds"),
        (2.0**64, "timeout is too large to represent as a duration"),
    ],
)
def test_timeout_refuses_what_is_no_duration(seconds, message):
    with pytest.raises(ValueError) as raised:
        FetchTool().timeout(seconds)
    assert str(raised.value) == message


def tool_results(fake):
    """The texts of the tool results the model was sent, in order."""
    out = []
    for request in fake.requests:
        if request.path != "/v1/messages":
            continue
        for message in request.json()["messages"]:
            if isinstance(message["content"], list):
                for block in message["content"]:
                    if block.get("type") == "tool_result":
                        content = block["content"]
                        out.append(content if isinstance(content, str) else content[0]["text"])
    return out


async def run_fetch(fake, tmp_path, tool, url):
    fake.script(
        Reply.text(PAGE, content_type="text/html; charset=utf-8", path="/page.html"),
        Reply.anthropic(tool_calls=[("c1", "fetch", {"url": url})], stop_reason="tool_use"),
        Reply.anthropic(text="done", stop_reason="end_turn"),
    )
    mill = Mill(str(tmp_path / "m"))
    mill.on_event(lambda m, e: None)
    agent = Agent().provider(Anthropic("k", base_url=fake.url)).model("claude-test").tool(tool)
    mill.add_agent(agent)
    mill.add_task("read the page")
    assert await mill.finish() == ["done"]
    return tool_results(fake)


async def test_agent_fetches_a_page_when_private_addresses_are_allowed(fake_provider_tls, tmp_path,
                                                                       monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(fake_provider_tls.ca_file))
    url = fake_provider_tls.tls_url + "/page.html"
    [result] = await run_fetch(fake_provider_tls, tmp_path, FetchTool().allow_private_addresses(), url)
    assert result.startswith(f"URL: {url}\nStatus: 200\nContent-Type: text/html; charset=utf-8\n")
    assert result.endswith("\n\n# Hi\n\nCaf\u00e9 au lait")
    assert [r.path for r in fake_provider_tls.requests].count("/page.html") == 1


async def test_the_host_network_is_refused_by_default(fake_provider_tls, tmp_path, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(fake_provider_tls.ca_file))
    url = fake_provider_tls.tls_url + "/page.html"
    [result] = await run_fetch(fake_provider_tls, tmp_path, FetchTool(), url)
    assert result == (
        "`127.0.0.1` resolves to the loopback address 127.0.0.1; this tool never connects to such "
        "addresses. Fetch a public address instead."
    )
    assert "/page.html" not in [r.path for r in fake_provider_tls.requests]


@pytest.mark.parametrize(
    "tool, host, fetched",
    [
        # A local test server over plain http, named as users name it.
        (FetchTool().allow_private_addresses(), "localhost", True),
        (FetchTool().allow_private_addresses(), "127.0.0.1", True),
        # By default the name is refused, and the address is upgraded to https (then refused).
        (FetchTool(), "localhost", False),
        (FetchTool(), "127.0.0.1", False),
    ],
)
async def test_plain_http_reaches_a_local_server_only_when_allowed(fake_provider, tmp_path, tool,
                                                                    host, fetched):
    if fetched and host == "localhost" and socket.getaddrinfo(
            "localhost", None, type=socket.SOCK_STREAM)[0][4][0] != "127.0.0.1":
        # The tool connects to the first address it checked; the fake server listens on IPv4.
        pytest.skip("localhost resolves to an IPv6 address first here")
    port = fake_provider.url.rsplit(":", 1)[1].split("/")[0]
    url = f"http://{host}:{port}/page.html"
    [result] = await run_fetch(fake_provider, tmp_path, tool, url)
    assert result.startswith(f"URL: {url}\nStatus: 200\n") == fetched, result
    assert ("/page.html" in [r.path for r in fake_provider.requests]) == fetched
