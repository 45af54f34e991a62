"""Calling a tool on a remote MCP server over the streamable HTTP transport.

One ``call_tool`` is one MCP session: ``initialize``, the ``initialized``
notification, ``tools/call``, then the session is ended. The server may answer
a request with a JSON body or with an event stream that carries the response.
"""
from __future__ import annotations

import json
from typing import Any

import httpx

PROTOCOL_VERSION = "2025-06-18"
CLIENT_INFO = {"name": "merxly", "version": "1"}
SESSION_HEADER = "Mcp-Session-Id"


class McpClientError(RuntimeError):
    """The MCP server could not be reached or answered with something unusable."""


class McpToolError(McpClientError):
    """The tool ran and reported a failure."""


def _events(text: str) -> list[str]:
    """The data of each event of an event-stream body."""
    events, data = [], []
    for line in text.splitlines():
        if not line:
            if data:
                events.append("\n".join(data))
                data = []
        elif line.startswith("data:"):
            value = line[5:]
            data.append(value[1:] if value.startswith(" ") else value)
    if data:
        events.append("\n".join(data))
    return events


def _tool_result(result: Any) -> dict[str, Any] | None:
    """The tool's answer as a dict: its structured content, else its text content as JSON."""
    if not isinstance(result, dict):
        raise McpClientError("MCP 工具结果不是对象")
    content = result.get("content") if isinstance(result.get("content"), list) else []
    text = "".join(c.get("text", "") for c in content if isinstance(c, dict) and c.get("type") == "text")
    if result.get("isError"):
        raise McpToolError(text or "MCP 工具执行失败")
    structured = result.get("structuredContent")
    if isinstance(structured, dict):
        return structured
    if text:
        try:
            decoded = json.loads(text)
        except ValueError:
            decoded = result
        if decoded is None or isinstance(decoded, dict):
            return decoded
    return result


class RemoteMcpClient:
    """A client of one MCP server, given by its URL."""

    def __init__(self, url: str, *, timeout: float = 60.0) -> None:
        self.url = url
        self.timeout = timeout

    async def call_tool(self, name: str, arguments: dict[str, Any]) -> dict[str, Any] | None:
        """Runs tool ``name`` with ``arguments``.

        A refusal of the credentials (HTTP 401 or 403) raises ``PermissionError`` whose text
        holds the status; other failures raise ``McpClientError``.
        """
        headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
        try:
            async with httpx.AsyncClient(timeout=self.timeout) as client:
                await self._request(client, headers, 1, "initialize", {
                    "protocolVersion": PROTOCOL_VERSION, "capabilities": {}, "clientInfo": CLIENT_INFO})
                headers["MCP-Protocol-Version"] = PROTOCOL_VERSION
                await self._notify(client, headers, "notifications/initialized")
                try:
                    result = await self._request(client, headers, 2, "tools/call",
                                                 {"name": name, "arguments": arguments})
                finally:
                    if SESSION_HEADER in headers:
                        await self._end_session(client, headers)
        except httpx.HTTPError as exc:
            raise McpClientError(f"MCP 服务请求失败: {exc}") from exc
        return _tool_result(result)

    async def _post(self, client: httpx.AsyncClient, headers: dict[str, str], message: dict) -> httpx.Response:
        response = await client.post(self.url, headers=headers, content=json.dumps(message).encode("utf-8"))
        status = response.status_code
        if status in (401, 403):
            raise PermissionError(f"MCP 服务拒绝了凭据: HTTP {status}")
        if not 200 <= status < 300:
            raise McpClientError(f"MCP 服务返回 HTTP {status}")
        return response

    async def _request(self, client, headers, request_id: int, method: str, params: dict) -> Any:
        response = await self._post(client, headers,
                                    {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        session = response.headers.get(SESSION_HEADER)
        if session and SESSION_HEADER not in headers:
            headers[SESSION_HEADER] = session
        kind = response.headers.get("content-type", "").split(";")[0].strip().lower()
        bodies = _events(response.text) if kind == "text/event-stream" else [response.text]
        for body in bodies:
            try:
                message = json.loads(body)
            except ValueError as exc:
                raise McpClientError(f"MCP 服务的 {method} 响应不是有效的 JSON") from exc
            if not isinstance(message, dict) or message.get("id") != request_id:
                continue  # notifications and requests of the server
            error = message.get("error")
            if error is not None:
                detail = error.get("message") if isinstance(error, dict) else error
                raise McpClientError(f"MCP 服务的 {method} 请求失败: {detail}")
            return message.get("result")
        raise McpClientError(f"MCP 服务没有回应 {method} 请求")

    async def _notify(self, client, headers, method: str) -> None:
        await self._post(client, headers, {"jsonrpc": "2.0", "method": method})

    async def _end_session(self, client, headers) -> None:
        try:
            await client.delete(self.url, headers=headers)
        except httpx.HTTPError:
            pass  # the server ends idle sessions itself
