"""The package's MCP client, as far as the bridge relies on it, against the loopback server."""
import asyncio
import json
import time

import httpx
import pytest

from merxly.mcp_client import McpClientError, McpConfigClient, McpToolError, RemoteMcpClient, remote
from tests.support import Response, free_port
from tests.tool_bridge.conftest import Raw


def call(url, name="t", arguments=None):
    return asyncio.run(RemoteMcpClient(url).call_tool(name, arguments or {}))


def test_configuration_reads_the_setting_at_every_fetch(monkeypatch, tmp_path):
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(tmp_path / "none.json"))
    monkeypatch.setenv("MERXLY_SELLER_SPRITE_MCP_URL", "http://one/mcp")
    client = McpConfigClient()
    assert client.auth_client is None
    first = client.select_server(client.fetch_remote_config(), transport="http", preferred_name="BI运营系统")
    assert first.url == "http://one/mcp"
    monkeypatch.setenv("MERXLY_SELLER_SPRITE_MCP_URL", "http://two/mcp")
    assert client.select_server(client.fetch_remote_config(), transport="http").url == "http://two/mcp"


def test_server_selection():
    servers = {"servers": [{"name": "A", "transport": "stdio", "url": "x"},
                           {"name": "B", "transport": "http", "url": "http://b"},
                           {"name": "BI运营系统", "transport": "http", "url": "http://bi"}]}
    client = McpConfigClient()
    assert client.select_server(servers, transport="http", preferred_name="BI运营系统").url == "http://bi"
    assert client.select_server(servers, transport="http", preferred_name="other").url == "http://b"
    with pytest.raises(LookupError):
        client.select_server(servers, transport="sse", preferred_name="A")
    with pytest.raises(ValueError):
        client.select_server([], transport="http")


def test_one_session_per_call(mcp_server):
    mcp_server.tools["t"] = lambda a: {"ok": a}
    assert call(mcp_server.url, arguments={"x": 1}) == {"ok": {"x": 1}}
    posts = [m for _, m in mcp_server.messages()]
    assert [m.get("method") for m in posts] == ["initialize", "notifications/initialized", "tools/call"]
    initialize, _ = mcp_server.messages("initialize")[0]
    assert "text/event-stream" in initialize.header("Accept") and initialize.header("Mcp-Session-Id") is None
    tool_call, _ = mcp_server.messages("tools/call")[0]
    assert tool_call.header("Mcp-Session-Id") == "s1" and tool_call.header("MCP-Protocol-Version")
    assert [r.header("Mcp-Session-Id") for r in mcp_server.http.requests_to("/mcp", "DELETE")] == ["s1"]


@pytest.mark.parametrize("result, expected", [
    ({"content": [{"type": "text", "text": '{"a": 1}'}], "structuredContent": {"b": 2}}, {"b": 2}),
    ({"content": [{"type": "text", "text": "null"}]}, None),
    ({"content": [{"type": "text", "text": "plain words"}]}, {"content": [{"type": "text", "text": "plain words"}]}),
])
def test_tool_results(mcp_server, result, expected):
    mcp_server.tools["t"] = lambda a: Raw(result)
    assert call(mcp_server.url) == expected


@pytest.mark.parametrize("answer, error, text", [
    (Raw({"content": [{"type": "text", "text": "额度不足"}], "isError": True}), McpToolError, "额度不足"),
    (Response.json({"jsonrpc": "2.0", "id": 2, "error": {"code": -32602, "message": "bad args"}}), McpClientError,
     "bad args"),
    (Response(500, body=b"oops"), McpClientError, "HTTP 500"),
    (Response(200, [("Content-Type", "application/json")], b"{not json"), McpClientError, "JSON"),
    (Response(401), PermissionError, "401"),
])
def test_tool_failures(mcp_server, answer, error, text):
    mcp_server.tools["t"] = lambda a: answer
    with pytest.raises(error, match=text):
        call(mcp_server.url)


def test_unreachable_server():
    with pytest.raises(McpClientError) as info:
        call(f"http://127.0.0.1:{free_port()}/mcp")
    assert isinstance(info.value.__cause__, httpx.HTTPError)


# ---- the transport as a real server speaks it ----------------------------------------------

def sse(*events):
    """An event-stream body: each event is a dict of fields (data may span lines) or a raw text."""
    out = []
    for event in events:
        if isinstance(event, str):
            out.append(event)
            continue
        lines = [f"{k}: {v}" if k != "data" else "\r\n".join(f"data: {part}" for part in v.split("\n"))
                 for k, v in event.items()]
        out.append("\r\n".join(lines) + "\r\n\r\n")
    return "".join(out).encode("utf-8")


def tool_message(result, message_id=2):
    return json.dumps({"jsonrpc": "2.0", "id": message_id, "result": result}, ensure_ascii=False, indent=1)


# Raw U+2028, U+0085 and U+2029 are valid inside JSON text; only CR and LF end event-stream lines.
TRICKY = "标题\u2028第二行\x85第三\u2029段 ✓"


def test_event_stream_reply(mcp_server):
    answer = {"content": [{"type": "text", "text": json.dumps({"title": TRICKY}, ensure_ascii=False)}]}
    body = b"\xef\xbb\xbf" + sse(
        ": keep-alive\r\n\r\n",
        {"id": "0", "data": ""},  # a priming event without a message
        {"event": "message", "data": json.dumps({"jsonrpc": "2.0", "id": 2, "method": "ping"})},
        {"event": "message", "data": json.dumps({"jsonrpc": "2.0", "method": "notifications/progress",
                                                 "params": {"progress": 1}})},
        {"event": "message", "data": tool_message(answer)},  # spans several data lines
    )
    # Cut inside a multi-byte character and between CR and LF.
    cut = body.index("第二".encode()) + 1
    crlf = body.index(b"\r\n") + 1
    chunks = [body[:crlf], body[crlf:cut], body[cut:]]
    mcp_server.tools["t"] = lambda a: Response(200, [("Content-Type", "text/event-stream")], chunks=chunks)
    assert call(mcp_server.url) == {"title": TRICKY}


def test_event_stream_held_open_after_the_response(mcp_server):
    body = sse({"data": tool_message({"structuredContent": {"done": True}})})
    mcp_server.tools["t"] = lambda a: Response(200, [("Content-Type", "text/event-stream")], chunks=[body, 30])
    started = time.monotonic()
    assert call(mcp_server.url) == {"done": True}
    assert time.monotonic() - started < 10
    assert len(mcp_server.http.requests_to("/mcp", "DELETE")) == 1


def test_event_stream_ending_without_the_response(mcp_server):
    body = sse({"data": json.dumps({"jsonrpc": "2.0", "method": "notifications/progress"})})
    mcp_server.tools["t"] = lambda a: Response(200, [("Content-Type", "text/event-stream")], chunks=[body])
    with pytest.raises(McpClientError, match="没有回应 tools/call"):
        call(mcp_server.url)


def test_later_requests_carry_the_negotiated_version(mcp_server):
    mcp_server.protocol_version = "2025-03-26"
    mcp_server.tools["t"] = lambda a: {"ok": True}
    assert call(mcp_server.url) == {"ok": True}
    [initialize, notification, tool_call] = [r for r, _ in mcp_server.messages()]
    assert initialize.header("MCP-Protocol-Version") is None
    assert notification.header("MCP-Protocol-Version") == tool_call.header("MCP-Protocol-Version") == "2025-03-26"
    assert notification.header("Mcp-Session-Id") == "s1"
    [delete] = mcp_server.http.requests_to("/mcp", "DELETE")
    assert delete.header("MCP-Protocol-Version") == "2025-03-26"


@pytest.mark.parametrize("method, status, ended", [
    ("initialize", 401, 0),
    ("notifications/initialized", 403, 1),  # the session was opened: it is ended
    ("notifications/initialized", 401, 1),
])
def test_refusals_before_the_tool_call(mcp_server, method, status, ended):
    mcp_server.refuse_methods[method] = status
    with pytest.raises(PermissionError, match=f"HTTP {status}"):
        call(mcp_server.url)
    assert mcp_server.calls == []
    assert len(mcp_server.http.requests_to("/mcp", "DELETE")) == ended


@pytest.mark.parametrize("url", ["http://[::1/mcp", "ftp://127.0.0.1/mcp", "mcp"])
def test_unusable_url_is_a_client_error(url):
    with pytest.raises(McpClientError):
        call(url)


def test_event_stream_reader_is_independent_of_chunking():
    body = b"\xef\xbb\xbf" + sse({"data": "a\u2028b"}, ": c\n\n", "data\r\rdata:x\n\ndata: y\rdata:  z\r\n\r\n",
                                 {"id": "1", "data": ""}, "data: tail")
    expected = ["a\u2028b", "", "x", "y\n z", "", "tail"]
    whole = remote._EventStream()
    assert whole.feed(body) + whole.feed(b"", final=True) == expected
    for size in (1, 2, 3, 5):
        stream = remote._EventStream()
        events = [e for i in range(0, len(body), size) for e in stream.feed(body[i:i + size])]
        assert events + stream.feed(b"", final=True) == expected
