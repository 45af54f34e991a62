import sys

import pytest
from hypothesis import strategies as st

from merxly.amazon_rufus.services import browser
from tests.support.robust import arbitrary, assert_no_leak, assert_only_python_errors, callables_of

from . import fakes

SERVICE = browser.BrowserAttachService
MINE = {"watch_login_and_capture_seed_request", "capture_seed_request", "_extract_tab_id", "_remaining_ms",
        "_wait_page_or_sleep", "_is_marketplace_logged_in", "_has_marketplace_login_cookie",
        "_read_account_nav_text", "_looks_like_signed_out_text"}


class NotReady(Exception):
    pass


def unready_service():
    """An instance whose readiness step refuses: the capturing operations get
    past their argument rules and stop before any browser I/O."""
    svc = SERVICE()

    def ensure(**kwargs):
        raise NotReady

    svc._ensure_cdp_ready = ensure
    return svc


CALLABLES = callables_of(browser, instances={SERVICE: unready_service},
                         skip=lambda name, obj: name.rsplit(".", 1)[-1] not in MINE)
SEED = "https://www.amazon.com/rufus/cl/streaming"


@pytest.fixture
def sandbox(monkeypatch):
    """A clock that never waits and a stand-in Playwright that reaches no browser."""
    monkeypatch.setattr(browser, "time", fakes.Clock())
    fake = fakes.Playwright(fakes.Browser([fakes.Context(fakes.WaitingPage)]))
    monkeypatch.setitem(sys.modules, "playwright.sync_api", fake.module)


def test_every_callable_is_covered():
    assert {f"BrowserAttachService.{n}" for n in MINE} | {f"BrowserAttachService().{n}" for n in MINE} \
        <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(sandbox, name):
    assert_only_python_errors(CALLABLES[name])


# -- the listeners, fed arbitrary request objects --------------------------------------

requests = st.one_of(
    arbitrary,
    st.builds(fakes.Request, url=st.one_of(st.just(SEED), st.just(SEED + "?tabId=1"), arbitrary),
              post_data=arbitrary, headers=arbitrary),
    st.builds(fakes.Request, url=st.just(SEED)),
)


def listener_of(operation, register=False):
    """A fresh listener of ``operation`` per call (or the watch's
    ``register_page``), called with the given arguments while the tab loads;
    its errors leave the operation."""

    def call(*args, **kwargs):
        def hook(what, page):
            if what == "goto" and page.number == 0:
                handler = context.page_handlers[0] if register else page.listeners["request"][0]
                handler(*args, **kwargs)

        # The watch's tabs cannot wait: it sleeps on the replaced clock.
        context = fakes.Context(fakes.Page if operation == "watch" else fakes.WaitingPage, hook=hook)
        sys.modules["playwright.sync_api"] = fakes.Playwright(fakes.Browser([context])).module
        svc = SERVICE()
        svc._ensure_cdp_ready = lambda **kw: False
        common = dict(asin="a", country="b", page_url="https://p", cdp_url="u", timeout_seconds=1)
        if operation == "watch":
            svc.watch_login_and_capture_seed_request(marketplace_url="https://m", **common)
        else:
            svc.capture_seed_request(**common)

    return call


@pytest.mark.parametrize("operation", ["capture", "watch"])
def test_listeners_fed_arbitrary_requests_give_python_errors(sandbox, operation):
    assert_only_python_errors(listener_of(operation), values=requests, max_examples=200)


def test_register_page_fed_arbitrary_pages_gives_python_errors(sandbox):
    assert_only_python_errors(listener_of("watch", register=True), max_examples=200)


# -- repeated calls --------------------------------------------------------------------

class Evaluating:
    def __init__(self, text):
        self.text = text

    def evaluate(self, script):
        if isinstance(self.text, Exception):
            raise self.text
        return self.text


class Cookies:
    def __init__(self, state):
        self.state = state

    def storage_state(self):
        return self.state


def test_repeated_calls_do_not_leak(monkeypatch):
    clock = fakes.Clock()
    monkeypatch.setattr(browser, "time", clock)
    modules = sys.modules
    svc = SERVICE()
    svc._ensure_cdp_ready = lambda **kw: True
    svc._close_new_chrome = lambda browser: None
    seed, other = "https://a/rufus/cl/streaming?tabId=7&x=1", "https://a/other"
    good_page, signed_out, failing = Evaluating(" Hello, Tester "), Evaluating("Sign in"), Evaluating(ValueError())
    signed_in = Cookies({"cookies": [{"name": "at-main", "domain": ".a"}, {"name": "x"}, 5]})
    signed_off = Cookies({"cookies": [{"name": "at-main", "domain": "b"}]})
    bad_cookies = Cookies({"cookies": None})
    bad_requests = [fakes.Request(), fakes.Request(url=seed, post_data="[1]"),
                    fakes.Request(url=seed, headers=7), fakes.Request(url=other)]
    good_request = fakes.Request(url=seed, post_data='{"q": 1}', headers={"a": "b"})

    def fire(what, page):
        if what == "goto":
            for request in bad_requests:
                page.emit("request", request)
            if page.number == 1:
                page.emit("request", good_request)
        elif what == "wait":
            clock.now += 0.6

    def quietly(fn, *args, **kwargs):
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError, AttributeError, browser.SeedRequestNotCapturedError):
            pass

    def calls():
        svc._extract_tab_id(seed, "{}")
        svc._extract_tab_id(other, '{"tabId": "", "tab_id": 7}')
        svc._extract_tab_id(other, "not json")
        quietly(svc._extract_tab_id, other, "[1]")
        quietly(svc._extract_tab_id, None, "")
        svc._remaining_ms(clock.now + 1.5)
        quietly(svc._remaining_ms, float("inf"))
        quietly(svc._remaining_ms, "x")
        svc._wait_page_or_sleep(None, 3)
        svc._wait_page_or_sleep(good_page, -1)
        quietly(svc._wait_page_or_sleep, None, "3")
        svc._looks_like_signed_out_text("hello, sign in")
        svc._looks_like_signed_out_text("bonjour")
        svc._read_account_nav_text(good_page)
        svc._read_account_nav_text(failing)
        svc._has_marketplace_login_cookie(signed_in, "https://www.a/")
        quietly(svc._has_marketplace_login_cookie, bad_cookies, "https://a/")
        svc._is_marketplace_logged_in(context=signed_off, pages=[failing, signed_out, good_page],
                                      marketplace_url="https://a/")
        quietly(svc._is_marketplace_logged_in, context=signed_off, pages=(), marketplace_url="u")

        context = fakes.Context(fakes.WaitingPage, hook=fire)
        modules["playwright.sync_api"] = fakes.Playwright(fakes.Browser([context])).module
        quietly(svc.capture_seed_request, asin=" a ", country="b", page_url="p", cdp_url="u", timeout_seconds=1,
                on_captured=lambda page, record: None)
        svc.capture_seed_request(asin=" a ", country="b", page_url="p", cdp_url="u", timeout_seconds=1)
        context = fakes.Context(fakes.WaitingPage, hook=fire)
        modules["playwright.sync_api"] = fakes.Playwright(fakes.Browser([context])).module
        svc._is_marketplace_logged_in = lambda **kw: True
        svc.watch_login_and_capture_seed_request(asin="a", country="b", marketplace_url="m", page_url="p",
                                                 cdp_url="u", timeout_seconds=5, close_browser=True)
        del svc._is_marketplace_logged_in
        quietly(svc.watch_login_and_capture_seed_request, asin="a", country="b", marketplace_url="m",
                page_url="p", cdp_url="u", timeout_seconds=1)
        quietly(svc.watch_login_and_capture_seed_request, asin=None, country="b", marketplace_url="m",
                page_url="p", cdp_url="u", timeout_seconds=1)

    monkeypatch.setitem(sys.modules, "playwright.sync_api", None)
    assert_no_leak(calls, svc, seed, other, good_page, signed_in, good_request, *bad_requests, n=100_000 // 30)
