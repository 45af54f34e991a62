"""What the demo talks to instead of the internet, all on loopback: the ops system
and the skills marketplace, an Amazon marketplace with its Rufus endpoint, a
Seller Sprite MCP server, and a headless Chromium."""
from __future__ import annotations

import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

DATA = pathlib.Path(__file__).parent / "data"
RUFUS_PATH = "/rufus/cl/streaming"
PRODUCT_PATH = "/dp/B0CAMP0001"
MCP_PATH = "/mcp"


def serve(handler: type) -> tuple[http.server.ThreadingHTTPServer, str]:
    """``handler`` served on a free loopback port in a daemon thread; the server and its base URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status: int, body: bytes = b"", content_type: str = "text/plain", headers=()) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))


class OpsServices(_Handler):
    """The ops system (linked logins, ASIN report links) and the skills marketplace's usage intake."""

    accounts: dict = {}  # the stored integration accounts the ops system hands out
    usage: list = []  # usage records received

    def _answer(self, body) -> None:
        self._reply(200, json.dumps(body, ensure_ascii=False).encode("utf-8"), "application/json")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/api/v1/linked-logins":
            self._answer({"code": 0, "data": self.accounts})
        elif url.path == "/dataMetrics/v1/asin-sheet-links":
            self._answer({"code": 0, "data": [
                {"asin": query["asin"], "site": query["site"],
                 "fileUrl": f"https://files.example/{query['site']}/{query['asin']}.xlsx"}]})
        else:
            self._reply(404, b"not found\n")

    def do_POST(self):
        OpsServices.usage.extend(json.loads(self._body())["records"])
        self._answer({"ok": True})


class Marketplace(_Handler):
    """A marketplace home page and product page that hand out a session cookie, and
    the Rufus endpoint, which streams each answer as events cut into small chunks."""

    SESSION_COOKIES = (("session-id", "demo-session-123"), ("ubid-main", "demo-ubid-456"))
    answers = json.loads((DATA / "rufus_answers.json").read_text(encoding="utf-8"))
    # (question, conversation id it came with) of every question asked through the endpoint
    asked: list = []

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == PRODUCT_PATH:
            page = (DATA / "rufus_product_page.html").read_bytes()
        elif path == "/":
            page = "<!doctype html><meta charset='utf-8'><title>Amazon.com</title><p>已登录</p>".encode()
        else:
            return self._reply(404, b"not found\n")
        cookies = [("Set-Cookie", f"{name}={value}; Path=/") for name, value in self.SESSION_COOKIES]
        self._reply(200, page, "text/html; charset=utf-8", cookies)

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != RUFUS_PATH:
            return self._reply(404, b"not found\n")
        body = json.loads(self._body() or b"{}")
        question = body.get("question")
        if not question:  # the page's own greeting request
            return self._stream([{}])
        # What the real endpoint checks: the signed-in session and the page's CSRF token.
        if "session-id=" not in (self.headers.get("Cookie") or "") or not self.headers.get("x-amz-rufus-csrf"):
            return self._reply(401, b"sign in first\n")
        Marketplace.asked.append((question, body.get("threadId")))
        thread_id = body.get("threadId") or f"rufus-thread-{len(Marketplace.asked)}"
        parts = self.answers.get(question, ["这个问题我暂时无法回答。"])
        self._stream([{"threadId": thread_id}, *({"text": part} for part in parts)])

    def _stream(self, events: list) -> None:
        data = "".join(f"data: {json.dumps(e, ensure_ascii=False)}\n\n" for e in events).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        # Cut anywhere, UTF-8 sequences included, as a network would.
        for start in range(0, len(data), 40):
            chunk = data[start:start + 40]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
            time.sleep(0.01)
        self.wfile.write(b"0\r\n\r\n")


class SellerSpriteMcp(_Handler):
    """A Seller Sprite MCP server (streamable HTTP): one session per ``initialize``,
    tool results from the bundled data, sent as an event stream after a progress
    notification."""

    tools = json.loads((DATA / "seller_sprite_tools.json").read_text(encoding="utf-8"))
    calls: list = []  # (tool name, argument names)
    sessions = 0

    def do_DELETE(self):
        self._reply(200)

    def do_POST(self):
        message = json.loads(self._body())
        method = message.get("method")
        if method == "initialize":
            SellerSpriteMcp.sessions += 1
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "seller-sprite-demo", "version": "1"}}
            return self._json({"jsonrpc": "2.0", "id": message["id"], "result": result},
                              [("Mcp-Session-Id", f"demo-{SellerSpriteMcp.sessions}")])
        if "id" not in message:  # a notification
            return self._reply(202)
        if method != "tools/call" or not self.headers.get("Mcp-Session-Id"):
            return self._json({"jsonrpc": "2.0", "id": message["id"],
                               "error": {"code": -32601, "message": f"unexpected {method}"}})
        name, arguments = message["params"]["name"], message["params"]["arguments"]
        SellerSpriteMcp.calls.append((name, list(arguments)))
        answer = self.tools[name]
        text = json.dumps(answer, ensure_ascii=False)
        events = [{"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}},
                  {"jsonrpc": "2.0", "id": message["id"],
                   "result": {"content": [{"type": "text", "text": text}], "isError": False}}]
        body = "".join(f"event: message\ndata: {json.dumps(e, ensure_ascii=False)}\n\n" for e in events)
        self._reply(200, body.encode("utf-8"), "text/event-stream")

    def _json(self, message: dict, headers=()) -> None:
        self._reply(200, json.dumps(message, ensure_ascii=False).encode("utf-8"), "application/json", headers)


class HeadlessChromium:
    """Debian's ``chromium``, headless, with a throw-away profile and its DevTools
    endpoint on a loopback port of its own choosing (``cdp_url``)."""

    # Nothing but loopback: no updates, sync, safe browsing or metrics.
    FLAGS = ("--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-breakpad",
             "--disable-client-side-phishing-detection", "--disable-domain-reliability", "--no-pings",
             "--password-store=basic", "--disable-gpu")
    # A sanitizer run preloads its runtime into Python; the browser dies with it.
    UNSET = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")

    def __init__(self, start_timeout: float = 20.0):
        self.start_timeout = start_timeout
        self.cdp_url = ""
        self._dir = self._process = None

    def __enter__(self) -> "HeadlessChromium":
        executable = os.environ.get("MERXLY_CHROMIUM") or shutil.which("chromium")
        if not executable:
            raise RuntimeError("Debian's chromium is not installed (or name one in MERXLY_CHROMIUM)")
        self._dir = tempfile.mkdtemp(prefix="merxly-demo-chromium-")
        args = [executable, "--headless=new", *(["--no-sandbox"] if os.geteuid() == 0 else []),
                f"--user-data-dir={self._profile}", "--remote-debugging-address=127.0.0.1",
                "--remote-debugging-port=0", *self.FLAGS, "about:blank"]
        env = {k: v for k, v in os.environ.items() if k not in self.UNSET}
        # Its crash database and caches go with the profile, and its singleton
        # socket too where the socket's path stays short enough.
        env.update(XDG_CONFIG_HOME=os.path.join(self._dir, "config"), XDG_CACHE_HOME=os.path.join(self._dir, "cache"))
        scratch = os.path.join(self._dir, "tmp")
        if len(scratch) <= 60:
            os.mkdir(scratch)
            env["TMPDIR"] = scratch
        # A session of its own, so that one signal reaches its helper processes too.
        with open(self._log, "wb") as log:
            self._process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                             env=env, start_new_session=True)
        try:
            self.cdp_url = f"http://127.0.0.1:{self._wait_for_port()}"
        except BaseException:
            self.__exit__()
            raise
        return self

    def _wait_for_port(self) -> int:
        # With port 0 the browser writes the port it chose into the profile.
        port_file = pathlib.Path(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline and self._process.poll() is None:
            try:
                first_line = port_file.read_text().splitlines()[0]
                return int(first_line)
            except (OSError, IndexError, ValueError):
                time.sleep(0.05)
        log = pathlib.Path(self._log).read_text(errors="replace")[-2000:]
        raise RuntimeError(f"chromium did not open its DevTools port:\n{log}")

    @property
    def _profile(self) -> str:
        return os.path.join(self._dir, "profile")

    @property
    def _log(self) -> str:
        return os.path.join(self._dir, "chromium.log")

    def __exit__(self, *exc) -> None:
        if self._process is not None:
            try:
                os.killpg(self._process.pid, signal.SIGTERM)
                self._process.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
            try:  # whatever of the group is left, the browser itself included
                os.killpg(self._process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self._process.wait()
            self._process = None
        if self._dir:
            for _ in range(20):  # the last helper processes may still be writing
                shutil.rmtree(self._dir, ignore_errors=True)
                if not os.path.exists(self._dir):
                    break
                time.sleep(0.05)
            self._dir = None
