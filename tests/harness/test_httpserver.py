import json
import socket
import time

import httpx
import pytest

from tests.support import HTTPServer, Response, free_port


def test_records_requests_as_sent(http_server):
    http_server.route("POST", "/api", lambda req: Response.json({"got": req.json()}, 201))
    with socket.create_connection(("127.0.0.1", http_server.port), timeout=5) as s:
        body = b'{"a": 1}'
        s.sendall(b"POST /api?x=1&x=2&y= HTTP/1.1\r\nHost: t\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        answer = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, payload = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 201")
    assert b"Content-Length: %d" % len(payload) in head
    assert json.loads(payload) == {"got": {"a": 1}}

    (req,) = http_server.requests
    assert (req.method, req.path, req.body) == ("POST", "/api", body)
    assert req.args == {"x": ["1", "2"], "y": [""]}
    assert req.headers[:4] == [("Host", "t"), ("X-B", "2"), ("x-a", "1"), ("X-B", "3")]
    assert req.header("X-A") == "1" and req.header_values("x-b") == ["2", "3"]


def test_routes_keep_alive_and_chunked_uploads(http_server):
    http_server.route("*", "/echo", lambda req: Response(body=req.method.encode() + req.body))
    with httpx.Client(base_url=http_server.base_url, timeout=5) as c:
        assert c.get("/missing").status_code == 404
        assert c.put("/echo", content=iter([b"ab", b"cd"])).content == b"PUTabcd"  # chunked
        r = c.head("/echo")
        assert r.status_code == 200 and r.content == b""
        assert c.delete("/echo").content == b"DELETE"
    assert [r.path for r in http_server.requests] == ["/missing", "/echo", "/echo", "/echo"]
    assert http_server.requests[1].header("Transfer-Encoding") == "chunked"


@pytest.mark.parametrize("resp, timeout, expect", [
    (Response(headers={"X-Y": "z"}, body=b"plain"), 5, b"plain"),
    (Response(chunks=[b"one", b"", b"two", 0.05, b"three"]), 5, b"onetwothree"),
    (Response(chunks=[b"first", 2.0, b"late"]), 0.3, httpx.ReadTimeout),
    (Response(chunks=[b"a", b"b"], pause=2.0), 0.3, httpx.ReadTimeout),
    (Response(delay=2.0, body=b"late"), 0.3, httpx.ReadTimeout),
    (Response(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"), 5,
     httpx.RemoteProtocolError),
    (Response(raw=b"garbage\r\n\r\n"), 5, httpx.RemoteProtocolError),
], ids=["plain", "chunked", "pause-item", "pause-between", "delay", "truncated", "garbage"])
def test_responses_as_the_client_sees_them(http_server, resp, timeout, expect):
    url = http_server.route("GET", "/r", resp)
    started = time.monotonic()
    with httpx.Client(timeout=timeout) as c:
        if isinstance(expect, bytes):
            r = c.get(url)
            assert r.content == expect
            chunked = resp.chunks is not None
            assert (r.headers.get("transfer-encoding") == "chunked") == chunked
            assert ("content-length" in r.headers) != chunked
        else:
            with pytest.raises(expect):
                c.get(url).read()
    assert time.monotonic() - started < 2


def test_client_hanging_up_mid_stream_is_harmless():
    with HTTPServer() as srv:
        srv.route("GET", "/stream", Response(chunks=[b"x" * 65536] * 50, pause=0.01))
        srv.route("GET", "/ok", Response(body=b"ok"))
        with httpx.Client(timeout=5) as c:
            with c.stream("GET", srv.url("/stream")) as r:
                next(r.iter_raw())
            assert c.get(srv.url("/ok")).content == b"ok"
            # an idle keep-alive connection and a stalled stream must not hold up stop()
            srv.route("GET", "/stall", Response(chunks=[b"a", 60.0, b"b"]))
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            s.sendall(b"GET /stall HTTP/1.1\r\nHost: t\r\n\r\n")
            srv.wait_for_requests(path="/stall")
            started = time.monotonic()
        srv.stop()
        assert time.monotonic() - started < 2
        s.close()
    assert srv.errors == []


def test_free_port_refuses_connections():
    with pytest.raises(httpx.ConnectError):
        httpx.get(f"http://127.0.0.1:{free_port()}/", timeout=2)
