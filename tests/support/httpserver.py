"""Loopback HTTP/1.1 server for tests.

Tests register routes ``(method, path) -> Response | callable(Request)``; every
request that arrives is recorded in order, with its headers exactly as sent.
Plain bodies go out with Content-Length; ``Response.chunks`` are written as a
hand-made chunked stream, and numbers among the chunks are pauses (to provoke
read time-outs on the client).
"""

from __future__ import annotations

import json as _json
import socket
import threading
import time
import traceback
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterable, Union
from urllib.parse import parse_qs, urlsplit

__all__ = ["HTTPServer", "Request", "Response", "free_port"]

# Bound on anything the server waits for: an idle keep-alive connection, a
# request body, a test waiting for requests.
IDLE_TIMEOUT = 30.0


def free_port() -> int:
    """A loopback port nothing listens on (bound, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: list  # [(name, value)] in the order received, names as sent
    body: bytes

    def header(self, name: str, default=None):
        """First value of a header, case-insensitively."""
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def header_values(self, name: str) -> list:
        name = name.lower()
        return [v for k, v in self.headers if k.lower() == name]

    @property
    def args(self) -> dict:
        """Query as {name: [values]}."""
        return parse_qs(self.query, keep_blank_values=True)

    def json(self):
        return _json.loads(self.body)


Chunk = Union[bytes, float, int]


@dataclass
class Response:
    status: int = 200
    headers: Union[list, dict] = field(default_factory=list)
    body: bytes = b""
    # Chunked body: bytes items are chunks (empty ones skipped), numbers are
    # pauses in seconds.
    chunks: Union[Iterable[Chunk], None] = None
    pause: float = 0.0  # between consecutive chunks
    delay: float = 0.0  # before the status line
    # Sent verbatim instead of a response; the connection is then closed.
    raw: Union[bytes, None] = None

    @classmethod
    def json(cls, obj, status: int = 200, headers=()) -> "Response":
        return cls(status, [("Content-Type", "application/json"), *headers],
                   _json.dumps(obj).encode())

    @classmethod
    def html(cls, text: str, status: int = 200, headers=()) -> "Response":
        return cls(status, [("Content-Type", "text/html; charset=utf-8"), *headers],
                   text.encode())

    def header_list(self) -> list:
        h = self.headers
        return list(h.items()) if isinstance(h, dict) else list(h)


Handler = Union[Response, Callable[[Request], Response]]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    server: "_Server"

    def log_message(self, format, *args):  # keep test output clean
        pass

    def setup(self):
        super().setup()
        self.server.owner._track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        self.server.owner._track(self.connection, False)

    def handle_one_request(self):
        # Any method is routable, not just the ones with a do_X method.
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self._dispatch()
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline(3)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _dispatch(self):
        owner = self.server.owner
        url = urlsplit(self.path)
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        req = Request(self.command, url.path, url.query,
                      list(self.headers.items()), self._read_body())
        owner._record(req)
        handler = owner._routes.get((req.method, req.path)) or owner._routes.get(("*", req.path))
        if handler is None:
            resp = Response(404, [("Content-Type", "text/plain")], b"no route\n")
        elif isinstance(handler, Response):
            resp = handler
        else:
            try:
                resp = handler(req)
            except Exception:
                owner.errors.append(traceback.format_exc())
                resp = Response(500, [("Content-Type", "text/plain")], b"handler failed\n")
        self._send(resp)

    def _send(self, resp: Response):
        stop = self.server.owner._stopping
        if resp.delay and stop.wait(resp.delay):
            self.close_connection = True
            return
        if resp.raw is not None:
            self.wfile.write(resp.raw)
            self.close_connection = True
            return
        headers = resp.header_list()
        names = {k.lower() for k, _ in headers}
        self.send_response(resp.status)
        for k, v in headers:
            self.send_header(k, v)
        if resp.chunks is None:
            if "content-length" not in names:
                self.send_header("Content-Length", str(len(resp.body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(resp.body)
            return
        if "transfer-encoding" not in names:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        first = True
        for item in resp.chunks:
            if isinstance(item, (int, float)):
                if stop.wait(item):
                    break
                continue
            if not item:  # a zero-size chunk would end the body
                continue
            if not first and resp.pause and stop.wait(resp.pause):
                break
            first = False
            self.wfile.write(b"%x\r\n%s\r\n" % (len(item), item))
            self.wfile.flush()
        else:
            self.wfile.write(b"0\r\n\r\n")
            return
        self.close_connection = True  # stopped mid-stream


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    owner: "HTTPServer"


class HTTPServer:
    """``with HTTPServer() as srv: srv.route("GET", "/x", Response(body=b"hi"))``."""

    def __init__(self):
        self._routes: dict = {}
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._requests: list = []
        self._conns: set = set()
        self._stopping = threading.Event()
        self.errors: list = []  # tracebacks of handlers that raised
        self._httpd = None
        self._thread = None

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> "HTTPServer":
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name="test-http-server", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is None:
            return
        self._stopping.set()
        self._httpd.shutdown()
        with self._lock:
            conns = list(self._conns)
        for c in conns:  # wake handler threads blocked on keep-alive reads
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._httpd.server_close()
        self._thread.join(5)
        self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- configuration -----------------------------------------------------
    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.base_url + path

    def route(self, method: str, path: str, handler: Handler) -> str:
        """Serve ``handler`` for ``method`` ("*" for any) on ``path``; returns its URL."""
        self._routes[(method.upper() if method != "*" else "*", path)] = handler
        return self.url(path)

    def page(self, path: str, html: str, headers=()) -> str:
        """A static HTML page at ``path`` (extra headers, e.g. Set-Cookie, allowed)."""
        return self.route("GET", path, Response.html(html, headers=headers))

    # -- what arrived ------------------------------------------------------
    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def requests_to(self, path: str, method: str = None) -> list:
        return [r for r in self.requests
                if r.path == path and (method is None or r.method == method)]

    def wait_for_requests(self, n: int = 1, path: str = None, timeout: float = 10.0) -> list:
        """Block until ``n`` requests (to ``path`` if given) have arrived."""
        def matching():
            return [r for r in self._requests if path is None or r.path == path]
        deadline = time.monotonic() + min(timeout, IDLE_TIMEOUT)
        with self._cond:
            while len(matching()) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(matching())} of {n} requests arrived")
                self._cond.wait(left)
            return matching()

    def clear(self):
        with self._lock:
            self._requests.clear()

    # -- handler side ------------------------------------------------------
    def _record(self, req: Request):
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()

    def _track(self, conn, alive: bool):
        with self._lock:
            (self._conns.add if alive else self._conns.discard)(conn)

