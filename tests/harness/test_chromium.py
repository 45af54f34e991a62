import json
import os
import subprocess
import time
import urllib.request

import pytest

from tests.support import Response, cdp_call, free_port
from tests.support.chromium import SCRUBBED_ENV

SHOP = """<!doctype html><title>shop</title>
<script>
fetch("/api/ask", {method: "POST", headers: {"Content-Type": "application/json"},
                   body: JSON.stringify({question: "size?", n: 2})})
  .then(r => r.json()).then(j => { document.title = "answered " + j.answer; });
</script>"""

SANITIZER_ENV = {"LD_PRELOAD": "/nonexistent/libasan.so", "ASAN_OPTIONS": "halt_on_error=1",
                 "UBSAN_OPTIONS": "halt_on_error=1", "PYTHONMALLOC": "malloc"}


def environ_of(pid) -> dict:
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)


def test_playwright_sees_cookies_and_script_posts(chromium, http_server, playwright):
    http_server.page("/shop", SHOP, headers=[("Set-Cookie", "session=abc; Path=/"),
                                             ("Set-Cookie", "lang=en; Path=/; HttpOnly")])
    http_server.route("POST", "/api/ask", Response.json({"answer": 42}))
    browser = playwright.chromium.connect_over_cdp(chromium.cdp_url)
    (context,) = browser.contexts  # CDP gives exactly the default context
    (page,) = context.pages
    posts = []
    page.on("request", lambda r: r.method == "POST" and posts.append(r))
    page.goto(http_server.url("/shop"))
    deadline = time.monotonic() + 10
    while page.title() != "answered 42" and time.monotonic() < deadline:
        page.wait_for_timeout(50)  # events are delivered only inside Playwright calls

    assert {c["name"]: c["value"] for c in context.cookies()} == {"session": "abc", "lang": "en"}
    (post,) = posts
    assert post.url == http_server.url("/api/ask")
    assert json.loads(post.post_data) == {"question": "size?", "n": 2}
    (arrived,) = http_server.requests_to("/api/ask", "POST")
    assert arrived.json() == {"question": "size?", "n": 2}
    assert "session=abc" in arrived.header("Cookie")

    browser.close()  # over CDP this only disconnects
    assert chromium.alive()
    chromium.reset()
    browser = playwright.chromium.connect_over_cdp(chromium.cdp_url)
    assert browser.contexts[0].cookies() == []
    assert [p.url for p in browser.contexts[0].pages] == ["about:blank"]
    browser.close()


def test_shared_browser_comes_back_after_browser_close(chromium, _chromium_session):
    pid = chromium.process.pid
    cdp_call(chromium.browser_ws_url(), "Browser.close")
    chromium.process.wait(10)
    again = _chromium_session.get()
    assert again.alive() and again.process.pid != pid


def test_sanitizer_environment_never_reaches_chromium(monkeypatch, new_chromium,
                                                      chromium_wrapper, tmp_path):
    for k, v in SANITIZER_ENV.items():
        monkeypatch.setenv(k, v)
    own = new_chromium()

    port = free_port()
    args = [f"--user-data-dir={tmp_path / 'profile'}", f"--remote-debugging-port={port}",
            "about:blank"]
    proc = subprocess.Popen([chromium_wrapper.path, *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=2) as r:
                    ws = json.loads(r.read())
            except OSError:
                ws = None
            if ws or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.05)
        assert ws, "wrapper-started chromium did not come up"
        assert chromium_wrapper.calls() == [(proc.pid, args)]
        for pid in (own.process.pid, proc.pid):
            env = environ_of(pid)
            assert not set(SCRUBBED_ENV) & set(env), pid
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            cmdline = f.read().split(b"\0")
        assert b"--headless=new" in cmdline
        assert (b"--no-sandbox" in cmdline) == (os.geteuid() == 0)
        cdp_call(ws["webSocketDebuggerUrl"], "Browser.close")  # ends the process
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait(5)


# Chromium takes bare words for URLs (and headless refuses several), hence flags only.
@pytest.mark.parametrize("args", [[], ["--a=b c", "--it's", "--x=$HOME", "--ünï\\", "--"]])
def test_wrapper_records_arguments_verbatim(chromium_wrapper, args):
    r = subprocess.run([chromium_wrapper.path, "--version", *args], capture_output=True,
                       timeout=30)
    assert b"Chromium" in r.stdout
    (call,) = chromium_wrapper.calls()
    assert call[1] == ["--version", *args]
