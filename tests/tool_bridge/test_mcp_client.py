"""The package's MCP client, as far as the bridge relies on it, against the loopback server."""
import asyncio

import httpx
import pytest

from merxly.mcp_client import McpClientError, McpConfigClient, McpToolError, RemoteMcpClient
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
