"""pytest fixtures over the harness; tests/conftest.py imports them."""

from __future__ import annotations

import os
from dataclasses import dataclass

import pytest

from .chromium import Chromium, read_wrapper_calls, write_chromium_wrapper
from .httpserver import HTTPServer

__all__ = ["chromium", "chromium_wrapper", "http_server", "new_chromium", "playwright"]


@pytest.fixture
def http_server():
    """A started HTTPServer; a route handler that raised fails the test."""
    with HTTPServer() as srv:
        yield srv
    assert not srv.errors, "route handler raised:\n" + "\n".join(srv.errors)


class _SharedChromium:
    """One browser for the session (start-up is the slow part), restarted when
    a test ended it (e.g. with the Browser.close command)."""

    def __init__(self):
        self.browser = None

    def get(self) -> Chromium:
        if self.browser is not None and not self.browser.alive():
            self.browser.stop()
            self.browser = None
        if self.browser is None:
            self.browser = Chromium().start()
        return self.browser

    def close(self):
        if self.browser is not None:
            self.browser.stop()


@pytest.fixture(scope="session")
def _chromium_session():
    shared = _SharedChromium()
    yield shared
    shared.close()


@pytest.fixture
def chromium(_chromium_session) -> Chromium:
    """The session's headless Chromium, reset to no cookies and one blank page.
    Attributes: ``port``, ``cdp_url``, ``process``."""
    browser = _chromium_session.get()
    try:
        browser.reset()
    except (OSError, RuntimeError):
        browser.stop()
        _chromium_session.browser = None
        browser = _chromium_session.get()
    return browser


@pytest.fixture
def new_chromium():
    """Factory for private browsers (own profile, extra flags), stopped at the
    end of the test: ``new_chromium(extra_args=[...])``."""
    started = []

    def start(extra_args=()):
        b = Chromium(extra_args).start()
        started.append(b)
        return b

    yield start
    for b in started:
        b.stop()


@pytest.fixture
def playwright():
    """Playwright's sync API, started on this thread and stopped afterwards."""
    from playwright.sync_api import sync_playwright
    pw = sync_playwright().start()
    yield pw
    pw.stop()


@dataclass
class Wrapper:
    path: str
    log_path: str

    def calls(self) -> list:
        """[(pid, [args...]), ...] of every start so far."""
        return read_wrapper_calls(self.log_path)


@pytest.fixture
def chromium_wrapper(tmp_path) -> Wrapper:
    """An executable to hand over as ``chrome_path``: records its arguments,
    then runs the system Chromium headless with them. Browsers it started
    and that are still running at the end of the test are killed."""
    w = Wrapper(write_chromium_wrapper(tmp_path / "chrome", tmp_path / "chrome-calls"),
                str(tmp_path / "chrome-calls"))
    yield w
    for pid, _ in w.calls():
        _kill_if_chromium(pid)


def _kill_if_chromium(pid: int):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"chrom" not in f.read():
                return
        os.kill(pid, 9)
    except (OSError, ProcessLookupError):
        pass
