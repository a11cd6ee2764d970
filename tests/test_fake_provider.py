"""The fake provider server that the provider and agent tests script (tests/fakes)."""

import http.client
import json
import ssl
import urllib.error
import urllib.request

import pytest

from tests.fakes import streams
from tests.fakes.provider_server import Pause, Reply


def post(url, body=b"{}", headers=None, context=None):
    request = urllib.request.Request(url, data=body, headers=headers or {}, method="POST")
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def data_values(body: bytes):
    """The JSON values of the `data:` lines of an event stream, [DONE] excepted."""
    values = []
    for line in body.decode().splitlines():
        if line.startswith("data:") and line[5:].strip() != "[DONE]":
            values.append(json.loads(line[5:]))
    return values


def test_requests_are_recorded_and_replies_taken_in_order(fake_provider):
    fake_provider.script(Reply.text("first"), Reply.json({"n": 2}, status=201))
    assert post(fake_provider.url + "/v1/messages", b'{"a": 1}', {"x-api-key": "k"})[2] == b"first"
    status, headers, body = post(fake_provider.url + "/v1/chat/completions")
    assert (status, json.loads(body), headers["Content-Type"]) == (201, {"n": 2}, "application/json")
    # Nothing left: a clear, non-retryable status naming the request.
    status, _, body = post(fake_provider.url + "/v1/messages")
    assert (status, body) == (501, b"fake provider: nothing scripted for POST /v1/messages")

    first = fake_provider.requests[0]
    assert (first.method, first.path, first.json()) == ("POST", "/v1/messages", {"a": 1})
    assert first.header("X-API-KEY") == "k"
    assert [r.path for r in fake_provider.wait_for_requests(3)] == [
        "/v1/messages", "/v1/chat/completions", "/v1/messages"]


def test_replies_pinned_to_a_path_wait_for_it(fake_provider):
    fake_provider.script(Reply.text("late", path="/b"), Reply.text("early"))
    assert post(fake_provider.url + "/a")[2] == b"early"
    assert post(fake_provider.url + "/b")[2] == b"late"
    assert fake_provider.pending() == 0


def test_stream_builders_follow_each_protocol(fake_provider):
    fake_provider.script(
        Reply.anthropic(text=["Hel", "lo"], tool_calls=[("c1", "read_file", ['{"pa', 'th":"x"}'])]),
        Reply.openai(text="hi", tool_calls=[("call_1", "grep", '{"q":1}')], delay=0.01),
    )
    _, headers, body = post(fake_provider.url + "/v1/messages")
    assert headers["Content-Type"] == "text/event-stream"
    assert "event: message_start\ndata: " in body.decode()
    events = data_values(body)
    assert [e["type"] for e in events] == [
        "message_start", "content_block_start", "content_block_delta", "content_block_delta",
        "content_block_stop", "content_block_start", "content_block_delta",
        "content_block_delta", "content_block_stop", "message_delta", "message_stop"]
    assert events[5]["content_block"] == {"type": "tool_use", "id": "c1", "name": "read_file",
                                          "input": {}}
    assert events[9]["delta"]["stop_reason"] == "tool_use"

    _, _, body = post(fake_provider.url + "/v1/chat/completions")
    assert body.decode().endswith("data: [DONE]\n\n")
    chunks = data_values(body)
    assert chunks[1]["choices"][0]["delta"] == {"content": "hi"}
    assert chunks[2]["choices"][0]["delta"]["tool_calls"][0]["function"] == {
        "name": "grep", "arguments": '{"q":1}'}
    assert chunks[-2]["choices"][0]["finish_reason"] == "tool_calls"
    assert chunks[-1]["choices"] == [] and chunks[-1]["usage"]["completion_tokens"] == 5


RECORDINGS = sorted(p for p in streams.WIRE_DIR.iterdir() if p.name != "SOURCES.md")


@pytest.mark.parametrize("path", RECORDINGS, ids=lambda p: p.name)
def test_every_recording_replays(fake_provider, path):
    fake_provider.script(Reply.wire(path.name, chunk_size=100))
    status, _, body = post(fake_provider.url + "/v1/messages")
    assert status == streams.wire_status(path.name)
    if path.suffix == ".jsonl":
        lines = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        assert data_values(body) == lines
    else:
        assert body == path.read_bytes()


def test_control_api_scripts_in_json(fake_provider):
    script = {"replies": [
        {"status": 429, "body": "slow down", "headers": {"retry-after": "7"}},
        {"pieces": ["a", {"pause_ms": 10}, {"b64": "Yg=="}], "headers": [["X-T", "1"]]},
        {"anthropic": {"text": "hi", "stop_reason": "max_tokens"}},
        {"openai": {"tool_calls": [["id", "name", "{}"]]}},
        {"sse": [{"x": 1}, "data: raw\n\n"]},
    ]}
    assert post(fake_provider.url + "/_script", json.dumps(script).encode())[0] == 200
    status, headers, body = post(fake_provider.url + "/v1/messages")
    assert (status, headers["retry-after"], body) == (429, "7", b"slow down")
    _, headers, body = post(fake_provider.url + "/v1/messages")
    assert (headers["X-T"], body) == ("1", b"ab")
    assert data_values(post(fake_provider.url + "/x")[2])[-2]["delta"]["stop_reason"] == "max_tokens"
    tool_chunk = data_values(post(fake_provider.url + "/x")[2])[1]
    assert tool_chunk["choices"][0]["delta"]["tool_calls"][0]["id"] == "id"
    assert post(fake_provider.url + "/x")[2] == b'data: {"x":1}\n\ndata: raw\n\n'

    with urllib.request.urlopen(fake_provider.url + "/_requests") as response:
        log = json.load(response)["requests"]
    assert [r["path"] for r in log] == ["/v1/messages"] * 2 + ["/x"] * 3  # control excluded
    assert post(fake_provider.url + "/_reset")[0] == 200
    assert fake_provider.requests == []
    status, _, body = post(fake_provider.url + "/_script", b'{"replies": [{"pieces": [7]}]}')
    assert status == 400 and body.startswith(b"bad control request")


def test_abrupt_close_and_stall(fake_provider):
    fake_provider.script(Reply(pieces=["partial"], end="close"), Reply.stall())
    connection = http.client.HTTPConnection("127.0.0.1", fake_provider.port, timeout=5)
    connection.request("POST", "/v1/messages", body=b"{}")
    response = connection.getresponse()
    with pytest.raises(http.client.IncompleteRead):
        response.read()
    connection.close()

    connection = http.client.HTTPConnection("127.0.0.1", fake_provider.port, timeout=0.2)
    connection.request("POST", "/v1/messages", body=b"{}")
    with pytest.raises(TimeoutError):
        connection.getresponse()
    connection.close()


def test_tls_with_the_test_ca(fake_provider_tls):
    fake_provider_tls.script(Reply.text("secure"), Reply.text("never"))
    trusted = ssl.create_default_context(cafile=str(fake_provider_tls.ca_file))
    assert post(fake_provider_tls.tls_url + "/v1/messages", context=trusted)[2] == b"secure"
    with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
        post(fake_provider_tls.tls_url + "/v1/messages", context=ssl.create_default_context())
    # The plain listener shares the queue and the log.
    assert post(fake_provider_tls.url + "/v1/messages")[2] == b"never"
    assert len(fake_provider_tls.requests) == 2


def test_pause_between_pieces(fake_provider):
    fake_provider.script(Reply(pieces=["a", Pause(0.05), "b"]))
    connection = http.client.HTTPConnection("127.0.0.1", fake_provider.port, timeout=5)
    connection.request("GET", "/slow")
    response = connection.getresponse()
    assert response.getheader("Transfer-Encoding") == "chunked"
    assert response.read() == b"ab"
    connection.close()


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
async def test_shipped_helpers_answer_in_the_protocol_of_each_request(protocol, tmp_path):
    # The way an application tests itself: taskmill.testing from the installed package,
    # one script for either protocol, the engine's requests read back afterwards.
    import taskmill
    from taskmill.testing import FakeProvider

    @taskmill.tool
    def double(n: int) -> int:
        """Twice n."""
        return 2 * n

    with FakeProvider(default="Default.") as fake:
        fake.reply_tool_call("double", {"n": 21}, delay=0.05).reply_finish({"n": 42})
        mill = taskmill.Mill(str(tmp_path / "m")).on_event(lambda m, e: None)
        mill.add_agent(fake.agent(protocol, model="m-1").tool(double))
        schema = taskmill.Schema({"type": "object", "properties": {"n": {"type": "integer"}}})
        mill.add_task(taskmill.Task("double 21", schema=schema))
        mill.add_task("anything")  # nothing queued: the default answer
        assert await mill.finish() == [{"n": 42}, "Default."]
        paths = {r.path for r in fake.requests}
        assert paths == {"/v1/messages" if protocol == "anthropic" else "/v1/chat/completions"}
        second = fake.requests[1].json()
        assert second["model"] == "m-1"
        assert "42" in json.dumps(second["messages"][-1])  # the tool's output went back
        assert {e.get_data()["model"] for e in mill.find_events("event.name = request_finished")} == {"m-1"}
