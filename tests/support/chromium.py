"""Headless Chromium on a loopback DevTools port, for Playwright over CDP.

The sanitizer run preloads libasan into the interpreter; Chromium (and any
script that starts it) must get an environment without it, or the browser
dies at start.
"""

from __future__ import annotations

import base64
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request
from urllib.parse import urlsplit

from .httpserver import free_port

__all__ = ["Chromium", "SCRUBBED_ENV", "cdp_call", "chromium_executable", "clean_env",
           "read_wrapper_calls", "write_chromium_wrapper"]

SCRUBBED_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")

# Keeps the browser from talking to anything but loopback (updates, sync,
# safe browsing, metrics...) and from waiting on things a container lacks.
QUIET_FLAGS = (
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-breakpad",
    "--no-pings",
    "--metrics-recording-only",
    "--password-store=basic",
    "--use-mock-keychain",
    "--disable-gpu",
    "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
)

START_TIMEOUT = 30.0
STOP_TIMEOUT = 5.0


def chromium_executable() -> str:
    return os.environ.get("MERXLY_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


def clean_env(env=None) -> dict:
    env = dict(os.environ if env is None else env)
    for k in SCRUBBED_ENV:
        env.pop(k, None)
    return env


def _root_flags() -> list:
    return ["--no-sandbox"] if os.geteuid() == 0 else []


def _get_json(url: str, timeout: float = 2.0):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())


class Chromium:
    """One headless Chromium process with its own profile."""

    def __init__(self, extra_args=(), executable: str = None):
        self.executable = executable or chromium_executable()
        self.extra_args = list(extra_args)
        self.port = None
        self.process = None
        self._dir = None

    @property
    def cdp_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def user_data_dir(self) -> str:
        return os.path.join(self._dir, "profile")

    def start(self, timeout: float = START_TIMEOUT) -> "Chromium":
        self._dir = tempfile.mkdtemp(prefix="merxly-chromium-")
        self.port = free_port()
        args = [self.executable, "--headless=new", *_root_flags(),
                f"--user-data-dir={self.user_data_dir}",
                "--remote-debugging-address=127.0.0.1",
                f"--remote-debugging-port={self.port}",
                *QUIET_FLAGS, *self.extra_args, "about:blank"]
        self._log = open(os.path.join(self._dir, "chromium.log"), "wb")
        # Own session, so stop() can end renderers and zygotes with one killpg.
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, env=clean_env(),
                                        start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.version = _get_json(self.cdp_url + "/json/version", timeout=1.0)
                return self
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                log = self.log()[-3000:]
                self.stop()
                raise RuntimeError(f"chromium did not open its DevTools port:\n{log}")
            time.sleep(0.05)

    def alive(self) -> bool:
        if self.process is None or self.process.poll() is not None:
            return False
        try:
            _get_json(self.cdp_url + "/json/version", timeout=1.0)
            return True
        except OSError:
            return False

    def log(self) -> str:
        try:
            with open(os.path.join(self._dir, "chromium.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    def browser_ws_url(self) -> str:
        return _get_json(self.cdp_url + "/json/version")["webSocketDebuggerUrl"]

    def call(self, method: str, params: dict = None, timeout: float = 5.0) -> dict:
        """One CDP command on the browser target."""
        return cdp_call(self.browser_ws_url(), method, params, timeout)

    def reset(self):
        """Back to a fresh state for the next test: no cookies, no extra
        contexts, a single about:blank page in the default context."""
        ws = self.browser_ws_url()
        for ctx in cdp_call(ws, "Target.getBrowserContexts").get("browserContextIds", []):
            cdp_call(ws, "Target.disposeBrowserContext", {"browserContextId": ctx})
        cdp_call(ws, "Storage.clearCookies")
        keep = cdp_call(ws, "Target.createTarget", {"url": "about:blank"})["targetId"]
        for t in cdp_call(ws, "Target.getTargets")["targetInfos"]:
            if t["type"] == "page" and t["targetId"] != keep:
                cdp_call(ws, "Target.closeTarget", {"targetId": t["targetId"]})
        # closeTarget answers before the tab is gone: wait until it is.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pages = [t for t in cdp_call(ws, "Target.getTargets")["targetInfos"] if t["type"] == "page"]
            if [t["targetId"] for t in pages] == [keep]:
                break
            time.sleep(0.02)

    def stop(self):
        p = self.process
        if p is not None and p.poll() is None:
            for sig, bound in ((signal.SIGTERM, STOP_TIMEOUT), (signal.SIGKILL, STOP_TIMEOUT)):
                try:
                    os.killpg(p.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    p.wait(bound)
                    break
                except subprocess.TimeoutExpired:
                    continue
        if p is not None:
            try:  # children left in the group after the browser itself ended
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None
        if self._dir:
            for _ in range(20):  # the last writers may still be exiting
                shutil.rmtree(self._dir, ignore_errors=True)
                if not os.path.exists(self._dir):
                    break
                time.sleep(0.05)
            self._dir = None

    def __enter__(self):
        return self if self.process else self.start()

    def __exit__(self, *exc):
        self.stop()


# -- a minimal WebSocket client: enough for one CDP command at a time ---------

def cdp_call(ws_url: str, method: str, params: dict = None, timeout: float = 5.0) -> dict:
    """Send one CDP command over ``ws_url``, return its result (raise on error)."""
    u = urlsplit(ws_url)
    key = base64.b64encode(os.urandom(16)).decode()
    deadline = time.monotonic() + timeout
    with socket.create_connection((u.hostname, u.port), timeout=timeout) as s:
        s.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        f = s.makefile("rb")
        status = f.readline()
        if b" 101 " not in status:
            raise ConnectionError(f"websocket handshake refused: {status!r}")
        while f.readline() not in (b"\r\n", b""):
            pass
        _ws_send(s, json.dumps({"id": 1, "method": method, "params": params or {}}).encode())
        while time.monotonic() < deadline:
            opcode, payload = _ws_recv(f)
            if opcode == 8:
                raise ConnectionError("websocket closed before the answer")
            if opcode != 1:
                continue
            msg = json.loads(payload)
            if msg.get("id") == 1:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
        raise TimeoutError(method)


def _ws_send(s, data: bytes):
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x81])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def _ws_recv(f):
    """One whole message (continuation frames joined); (opcode, payload)."""
    opcode, parts = None, []
    while True:
        b0, b1 = f.read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", f.read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", f.read(8))[0]
        payload = f.read(n)
        if opcode is None:
            opcode = b0 & 0x0F
        parts.append(payload)
        if b0 & 0x80:
            return opcode, b"".join(parts)


# -- a stand-in chrome_path ----------------------------------------------------

def write_chromium_wrapper(path, log_path, chromium: str = None) -> str:
    """Write an executable script at ``path`` that records each call (pid and
    arguments) to ``log_path``, scrubs the sanitizer environment, and execs
    Chromium headless with the arguments it was given."""
    chromium = chromium or chromium_executable()
    q = shlex.quote
    extra = " ".join(q(a) for a in ("--headless=new", *_root_flags(), *QUIET_FLAGS))
    script = f"""#!/bin/sh
# Test stand-in for a Chrome binary.
{{ printf '%s\\0' "$$" "$#"; [ $# -eq 0 ] || printf '%s\\0' "$@"; }} >> {q(str(log_path))}
unset {' '.join(SCRUBBED_ENV)}
exec {q(chromium)} {extra} "$@"
"""
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
    return str(path)


def read_wrapper_calls(log_path) -> list:
    """[(pid, [args...]), ...] in call order, from a wrapper's log."""
    try:
        with open(log_path, "rb") as f:
            fields = f.read().split(b"\0")
    except FileNotFoundError:
        return []
    calls, i = [], 0
    while i + 1 < len(fields):
        pid, n = int(fields[i]), int(fields[i + 1])
        calls.append((pid, [a.decode(errors="surrogateescape") for a in fields[i + 2:i + 2 + n]]))
        i += 2 + n
    return calls

