import json

import pytest

from tests.support import Response

MCP_PATH = "/mcp"


class Raw:
    def __init__(self, result):
        self.result = result


class McpServer:
    """The loopback server playing a Seller Sprite MCP server (streamable HTTP).

    ``tools`` maps a tool name to a function of the arguments returning the
    tool's JSON answer; ``refusals`` is a queue of HTTP statuses given to the
    next ``tools/call`` requests instead of running the tool; ``stream``
    answers requests as an event stream instead of a JSON body; ``refuse_methods``
    maps a method ("initialize", "notifications/initialized") to the HTTP status
    that refuses it; ``protocol_version`` is the version the server settles on
    (the client's own when ``None``). A tool that
    returns a ``Response`` has it sent as it stands, and one that returns
    ``Raw(result)`` has ``result`` sent as the whole tool result.
    """

    def __init__(self, http):
        self.http = http
        self.url = http.route("*", MCP_PATH, self._handle)
        self.tools = {}
        self.refusals = []
        self.stream = False
        self.refuse_methods = {}
        self.protocol_version = None
        self.sessions = 0
        self.calls = []  # (session id, tool name, arguments) in arrival order

    def messages(self, method=None):
        out = []
        for r in self.http.requests_to(MCP_PATH, "POST"):
            m = r.json()
            if method is None or m.get("method") == method:
                out.append((r, m))
        return out

    def _answer(self, message_id, result, session=None):
        message = {"jsonrpc": "2.0", "id": message_id, "result": result}
        headers = [("Mcp-Session-Id", session)] if session else []
        if self.stream:
            body = (b"event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "method": "notifications/progress",
                                                           "params": {}}).encode()
                    + b"\n\nevent: message\ndata: " + json.dumps(message, ensure_ascii=False).encode() + b"\n\n")
            return Response(200, [("Content-Type", "text/event-stream"), *headers], body)
        return Response(200, [("Content-Type", "application/json"), *headers],
                        json.dumps(message, ensure_ascii=False).encode())

    def _handle(self, req):
        if req.method == "DELETE":
            return Response(200)
        message = req.json()
        method = message.get("method")
        if method in self.refuse_methods:
            return Response(self.refuse_methods[method], [("Content-Type", "text/plain")], b"refused")
        if method == "initialize":
            self.sessions += 1
            version = self.protocol_version or message["params"]["protocolVersion"]
            return self._answer(message["id"], {"protocolVersion": version,
                                                "capabilities": {"tools": {}},
                                                "serverInfo": {"name": "seller-sprite", "version": "1"}},
                                session=f"s{self.sessions}")
        if "id" not in message:
            return Response(202)
        session = req.header("Mcp-Session-Id")
        if method != "tools/call" or session is None:
            return Response.json({"jsonrpc": "2.0", "id": message.get("id"),
                                  "error": {"code": -32601, "message": f"unexpected {method}"}})
        name, arguments = message["params"]["name"], message["params"]["arguments"]
        self.calls.append((session, name, arguments))
        if self.refusals:
            return Response(self.refusals.pop(0), [("Content-Type", "text/plain")], b"refused")
        answer = self.tools[name](arguments)
        if isinstance(answer, Response):
            return answer
        if isinstance(answer, Raw):
            return self._answer(message["id"], answer.result)
        return self._answer(message["id"], {"content": [{"type": "text", "text": json.dumps(answer, ensure_ascii=False)}],
                                            "isError": False})


@pytest.fixture
def mcp_server(http_server, monkeypatch, tmp_path):
    """A Seller Sprite MCP server on loopback, configured as the package's server;
    the ops session id is configured as "sess-1"."""
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(tmp_path / "no-config.json"))
    server = McpServer(http_server)
    monkeypatch.setenv("MERXLY_SELLER_SPRITE_MCP_URL", server.url)
    monkeypatch.setenv("MERXLY_OPS_SESSION_ID", "sess-1")
    return server
