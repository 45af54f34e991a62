"""Calling a tool on a remote MCP server over the streamable HTTP transport.

One ``call_tool`` is one MCP session: ``initialize``, the ``initialized``
notification, ``tools/call``, then the session is ended. The server may answer
a request with a JSON body or with an event stream that carries the response
among its own notifications and requests; the stream is read only until the
response has arrived.
"""
from __future__ import annotations

import codecs
import json
import re
from typing import Any

import httpx

PROTOCOL_VERSION = "2025-06-18"
CLIENT_INFO = {"name": "merxly", "version": "1"}
SESSION_HEADER = "Mcp-Session-Id"
VERSION_HEADER = "MCP-Protocol-Version"

# Event streams end lines with CRLF, LF or CR only: the other separators that
# str.splitlines knows (U+2028, U+0085, ...) may stand unescaped inside JSON text.
_LINE_END = re.compile(r"\r\n|\r|\n")
_NO_REPLY = object()


class McpClientError(RuntimeError):
    """The MCP server could not be reached or answered with something unusable."""


class McpToolError(McpClientError):
    """The tool ran and reported a failure."""


class _EventStream:
    """Incremental reader of a text/event-stream body: the data of each event."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._line: list[str] = []  # the unfinished line, in pieces without line ends
        self._cr = False  # the text so far ends with CR, which may be the first half of CRLF
        self._data: list[str] = []
        self._started = False

    def feed(self, chunk: bytes, final: bool = False) -> list[str]:
        text = self._decoder.decode(chunk, final)
        if not self._started and text:
            self._started = True
            text = text[1:] if text.startswith("\ufeff") else text
        # Only the new text is searched for line ends (the pieces held before
        # have none), so that a long line costs its length once, not per chunk.
        if self._cr:
            text = "\r" + text
        self._cr = not final and text.endswith("\r")
        if self._cr:
            text = text[:-1]
        *lines, rest = _LINE_END.split(text)
        if lines and self._line:
            lines[0] = "".join(self._line) + lines[0]
            self._line = []
        if rest:
            self._line.append(rest)
        if final and self._line:
            lines.append("".join(self._line))
            self._line = []
        events = []
        for line in lines:
            if not line:
                if self._data:
                    events.append("\n".join(self._data))
                self._data = []
                continue
            name, colon, value = line.partition(":")
            if name == "data":
                self._data.append(value[1:] if value.startswith(" ") else value)
        if final and self._data:  # a last event without its blank line
            events.append("\n".join(self._data))
            self._data = []
        return events


def _reply(body: str | bytes, request_id: int, method: str) -> Any:
    """The result that ``body`` carries for request ``request_id``, else ``_NO_REPLY``."""
    if not body.strip():
        return _NO_REPLY  # keep-alive and priming events carry no message
    try:
        decoded = json.loads(body)
    except ValueError as exc:
        raise McpClientError(f"MCP 服务的 {method} 响应不是有效的 JSON") from exc
    for message in decoded if isinstance(decoded, list) else [decoded]:
        # The server's own requests and notifications carry a method (and its
        # requests ids of their own numbering): only a response answers ours.
        if not isinstance(message, dict) or "method" in message or message.get("id") != request_id:
            continue
        error = message.get("error")
        if error is not None:
            detail = error.get("message") if isinstance(error, dict) else error
            raise McpClientError(f"MCP 服务的 {method} 请求失败: {detail}")
        return message.get("result")
    return _NO_REPLY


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


def _check_status(response: httpx.Response) -> None:
    status = response.status_code
    if status in (401, 403):
        raise PermissionError(f"MCP 服务拒绝了凭据: HTTP {status}")
    if not 200 <= status < 300:
        raise McpClientError(f"MCP 服务返回 HTTP {status}")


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
                init = await self._request(client, headers, 1, "initialize", {
                    "protocolVersion": PROTOCOL_VERSION, "capabilities": {}, "clientInfo": CLIENT_INFO})
                try:
                    # Later requests name the version the server settled on.
                    version = init.get("protocolVersion") if isinstance(init, dict) else None
                    headers[VERSION_HEADER] = version if isinstance(version, str) and version else PROTOCOL_VERSION
                    await self._notify(client, headers, "notifications/initialized")
                    result = await self._request(client, headers, 2, "tools/call",
                                                 {"name": name, "arguments": arguments})
                finally:
                    if SESSION_HEADER in headers:
                        await self._end_session(client, headers)
        except (httpx.HTTPError, httpx.InvalidURL) as exc:
            raise McpClientError(f"MCP 服务请求失败: {exc}") from exc
        return _tool_result(result)

    async def _request(self, client, headers, request_id: int, method: str, params: dict) -> Any:
        message = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}
        async with client.stream("POST", self.url, headers=headers,
                                 content=json.dumps(message).encode("utf-8")) as response:
            _check_status(response)
            session = response.headers.get(SESSION_HEADER)
            if session and SESSION_HEADER not in headers:
                headers[SESSION_HEADER] = session
            kind = response.headers.get("content-type", "").split(";")[0].strip().lower()
            if kind != "text/event-stream":
                reply = _reply(await response.aread(), request_id, method)
                if reply is not _NO_REPLY:
                    return reply
            else:
                stream = _EventStream()
                async for chunk in response.aiter_bytes():
                    for data in stream.feed(chunk):
                        reply = _reply(data, request_id, method)
                        if reply is not _NO_REPLY:
                            return reply  # the server may hold the stream open after it
                for data in stream.feed(b"", final=True):
                    reply = _reply(data, request_id, method)
                    if reply is not _NO_REPLY:
                        return reply
        raise McpClientError(f"MCP 服务没有回应 {method} 请求")

    async def _notify(self, client, headers, method: str) -> None:
        response = await client.post(self.url, headers=headers,
                                     content=json.dumps({"jsonrpc": "2.0", "method": method}).encode("utf-8"))
        _check_status(response)

    async def _end_session(self, client, headers) -> None:
        try:
            await client.delete(self.url, headers=headers)
        except httpx.HTTPError:
            pass  # the server ends idle sessions itself
