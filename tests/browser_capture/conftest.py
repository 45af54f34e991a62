import sys
import time
import urllib.request

import pytest

import merxly.amazon_rufus.services.browser as browser_module
from tests.support.httpserver import Response

from . import fakes

STREAM = "/rufus/cl/streaming"


@pytest.fixture
def service():
    return browser_module.BrowserAttachService()


def stub_readiness(service, launched):
    """Replace the readiness step on the instance; returns the list of its calls.
    ``launched`` is its result, or a callable giving it."""
    calls = []

    def ensure(**kwargs):
        calls.append(kwargs)
        return launched() if callable(launched) else launched

    service._ensure_cdp_ready = ensure
    return calls


def record_closes(service):
    closed = []
    service._close_new_chrome = closed.append
    return closed


@pytest.fixture
def fake_playwright(monkeypatch):
    """``install(browser)``: a stand-in ``playwright.sync_api`` connecting to ``browser``."""

    def install(browser):
        fake = fakes.Playwright(browser)
        monkeypatch.setitem(sys.modules, "playwright.sync_api", fake.module)
        return fake

    return install


@pytest.fixture
def clock(monkeypatch):
    c = fakes.Clock()
    monkeypatch.setattr(browser_module, "time", c)
    return c


def seed_script(url, body=None, delay_ms=0):
    """A page script that POSTs to ``url`` (JSON ``body``) after ``delay_ms``."""
    payload = "undefined" if body is None else f"JSON.stringify({body})"
    return (f"<script>setTimeout(() => fetch({url!r}, {{method: 'POST', headers: "
            f"{{'content-type': 'application/json', 'x-probe': 'seed'}}, body: {payload}}}), {delay_ms});"
            f"</script>")


@pytest.fixture
def site(http_server):
    """The loopback marketplace: the streaming endpoint answers every POST."""
    http_server.route("POST", STREAM, Response(body=b"data: {}\n\n"))
    return http_server


def endpoint_up(cdp_url) -> bool:
    """Whether a DevTools endpoint answers at ``cdp_url``."""
    try:
        with urllib.request.urlopen(cdp_url + "/json/version", timeout=1):
            return True
    except OSError:
        return False


def wait_until_down(cdp_url, seconds=10.0) -> bool:
    deadline = time.monotonic() + seconds
    while endpoint_up(cdp_url) and time.monotonic() < deadline:
        time.sleep(0.1)
    return not endpoint_up(cdp_url)
