"""open_marketplace_for_login and capture_storage_state: the attach frame on a
real Chromium, and its plumbing on stand-in Playwright objects."""
import json
import sys
import time
import types
import urllib.request

import pytest

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError
from merxly.amazon_rufus.services import browser
from tests.browser.stand_ins import FakeContext, FakePage, ready_service
from tests.support import cdp_call
from tests.support.httpserver import Response, free_port

OPS = ("open_marketplace_for_login", "capture_storage_state")
MISSING = "缺少 Playwright，请安装 `merxly[amazon]`"


def page_targets(chromium):
    return [(t["targetId"], t["url"]) for t in chromium.call("Target.getTargets")["targetInfos"]
            if t["type"] == "page"]


@pytest.fixture
def spy(monkeypatch):
    """Wraps Playwright's own page, context and browser methods: records each call, then runs it."""
    from playwright.sync_api import Browser, BrowserContext, Page
    calls = []

    def wrap(cls, name):
        original = getattr(cls, name)

        def recorded(self, *args, **kwargs):
            calls.append((name, self, args, kwargs))
            return original(self, *args, **kwargs)

        monkeypatch.setattr(cls, name, recorded)

    for cls, names in ((Page, ("goto", "bring_to_front", "close")),
                       (BrowserContext, ("new_page", "close")), (Browser, ("new_context", "close"))):
        for name in names:
            wrap(cls, name)
    return calls


# -- on the real browser ---------------------------------------------------------------

def test_sign_in_opens_a_new_front_tab_and_leaves_everything_open(chromium, http_server, spy):
    url = http_server.page("/ap/signin", "<title>Sign-In</title><p>sign in</p>")
    before = page_targets(chromium)
    svc = browser.BrowserAttachService()
    assert svc.open_marketplace_for_login(marketplace_url=url, cdp_url=chromium.cdp_url, timeout_seconds=7) is None

    after = page_targets(chromium)
    assert set(before) < set(after) and [u for t, u in after if (t, u) not in before] == [url]
    page = svc.current_page
    assert page.url == url
    assert [(name, args, kwargs) for name, who, args, kwargs in spy if who is page] == [
        ("goto", (url,), {"wait_until": "domcontentloaded", "timeout": 7000}), ("bring_to_front", (), {})]
    assert [name for name, *_ in spy if name in ("close", "new_context")] == []
    assert chromium.alive()
    assert len(http_server.requests_to("/ap/signin")) == 1


def test_storage_state_navigates_the_first_tab_and_returns_its_cookies(chromium, http_server, spy):
    url = http_server.page("/", "<p>home</p>", headers=[("Set-Cookie", "session-id=123-456; Path=/")])
    (first, _), = page_targets(chromium)
    svc = browser.BrowserAttachService()
    state = svc.capture_storage_state(marketplace_url=url, cdp_url=chromium.cdp_url, timeout_seconds=5)

    assert type(state) is dict
    cookies = {c["name"]: c for c in state["cookies"]}
    assert cookies["session-id"]["value"] == "123-456" and cookies["session-id"]["domain"] == "127.0.0.1"
    assert page_targets(chromium) == [(first, url)]  # no new tab: the first one went there
    assert svc.current_page.url == url
    assert [name for name, *_ in spy] == ["goto", "bring_to_front"]
    assert chromium.alive()


def test_a_connection_failure_names_the_devtools_url(http_server):
    # Answers the probe, but is no browser: Playwright's own connection fails.
    http_server.route("GET", "/json/version", Response.json({}))
    svc = browser.BrowserAttachService()
    with pytest.raises(ChromeCdpUnavailableError) as info:
        svc.capture_storage_state(marketplace_url="http://m.example/", cdp_url=http_server.base_url,
                                  timeout_seconds=3)
    assert info.value.args == ("无法连接 Chrome CDP: " + http_server.base_url,)
    assert isinstance(info.value.__cause__, Exception) and info.value.__suppress_context__
    assert svc.current_page is None


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("timeout", [0, -5])
def test_a_stalled_page_is_given_up_after_a_second(new_chromium, http_server, op, timeout):
    # Playwright reads a time-out of 0 as none at all. A browser of its own:
    # the stalled tab keeps loading after the call.
    from playwright.sync_api import TimeoutError as PlaywrightTimeout
    own = new_chromium()
    url = http_server.route("GET", "/stalled", Response(body=b"late", delay=5))
    svc = browser.BrowserAttachService()
    started = time.monotonic()
    with pytest.raises(PlaywrightTimeout, match="1000ms"):
        getattr(svc, op)(marketplace_url=url, cdp_url=own.cdp_url, timeout_seconds=timeout)
    assert time.monotonic() - started < 4


def test_a_navigation_time_out_reaches_the_caller_and_the_tab_stays(chromium, http_server):
    from playwright.sync_api import TimeoutError as PlaywrightTimeout
    url = http_server.route("GET", "/slow", Response(body=b"late", delay=4))
    before = page_targets(chromium)
    svc = browser.BrowserAttachService()
    svc.current_page = marker = object()
    with pytest.raises(PlaywrightTimeout):
        svc.open_marketplace_for_login(marketplace_url=url, cdp_url=chromium.cdp_url, timeout_seconds=1)
    assert svc.current_page is marker
    assert len(page_targets(chromium)) == len(before) + 1
    assert chromium.alive()


# -- Playwright missing -----------------------------------------------------------------

def _no_name():
    return types.ModuleType("playwright.sync_api")


def _failing_module():
    m = types.ModuleType("playwright.sync_api")

    def __getattr__(name):
        raise RuntimeError("broken install")

    m.__getattr__ = __getattr__
    return m


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("installed", [None, _no_name()], ids=["package", "name"])
def test_playwright_missing_is_reported_after_readiness(monkeypatch, cdp_endpoint, op, installed):
    monkeypatch.setitem(sys.modules, "playwright.sync_api", installed)
    svc = browser.BrowserAttachService()
    svc.current_page = marker = object()
    with pytest.raises(ChromeCdpUnavailableError) as info:
        getattr(svc, op)(marketplace_url="http://m.example/", cdp_url=cdp_endpoint.base_url)
    assert info.value.args == (MISSING,)
    assert isinstance(info.value.__cause__, ImportError)
    assert svc.current_page is marker
    assert cdp_endpoint.requests_to("/json/version")  # the endpoint was made ready first


def test_other_import_errors_pass_unchanged(monkeypatch, cdp_endpoint):
    monkeypatch.setitem(sys.modules, "playwright.sync_api", _failing_module())
    with pytest.raises(RuntimeError, match="broken install"):
        browser.BrowserAttachService().open_marketplace_for_login(
            marketplace_url="http://m.example/", cdp_url=cdp_endpoint.base_url)


@pytest.mark.parametrize("op", OPS)
def test_nothing_answering_without_launch(monkeypatch, clock, op):
    touched = []
    watcher = types.ModuleType("playwright.sync_api")
    watcher.__getattr__ = lambda name: touched.append(name)
    monkeypatch.setitem(sys.modules, "playwright.sync_api", watcher)
    url = f"http://127.0.0.1:{free_port()}"
    svc = browser.BrowserAttachService()
    svc._start_new_chrome = lambda **kw: touched.append("start")
    # The storage state never starts a browser by default; the sign-in must be told not to.
    no_launch = {"launch_if_needed": False} if op == "open_marketplace_for_login" else {}
    with pytest.raises(ChromeCdpUnavailableError, match="Chrome CDP 端点不可用: "):
        getattr(svc, op)(marketplace_url="http://m.example/", cdp_url=url, **no_launch)
    assert touched == []
    assert sum(clock.sleeps) == 10  # the default 30 seconds wait 10 at most


# -- plumbing, on stand-in Playwright objects ------------------------------------------------

@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("timeout, wait, navigation", [
    (0, 1, 1000), (45, 10, 45000), (2.9, 2, 2000), (-3, 1, 1000), (True, 1, 1000)])
def test_endpoint_wait_is_clamped_and_navigation_at_least_a_second(fake_playwright, op, timeout, wait, navigation):
    svc = ready_service()
    getattr(svc, op)(marketplace_url="M", cdp_url="U", timeout_seconds=timeout)
    assert svc.ready_calls == [{"cdp_url": "U", "timeout_seconds": wait, "chrome_path": None,
                                "launch_if_needed": op == OPS[0], "new_chrome": False}]
    assert list(svc.ready_calls[0]) == ["cdp_url", "timeout_seconds", "chrome_path", "launch_if_needed",
                                        "new_chrome"]
    assert type(svc.ready_calls[0]["timeout_seconds"]) is int
    (_, _, args, kwargs), = fake_playwright.calls("goto")
    assert args == ("M",) and list(kwargs.items()) == [("wait_until", "domcontentloaded"), ("timeout", navigation)]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("launch, expected", [("", False), ("x", True), (None, False), ([0], True)])
def test_launch_permission_by_truth_value_and_path_unchanged(fake_playwright, op, launch, expected):
    svc = ready_service()
    getattr(svc, op)(marketplace_url="M", cdp_url="U", chrome_path="/opt/chrome", launch_if_needed=launch)
    call, = svc.ready_calls
    assert (call["launch_if_needed"], call["chrome_path"]) == (expected, "/opt/chrome")
    assert fake_playwright.calls("connect_over_cdp")[0][2:] == (("U",), {})


def test_sign_in_on_a_browser_without_contexts(fake_playwright):
    fake_playwright.browser.contexts = []
    svc = ready_service()
    svc.open_marketplace_for_login(marketplace_url="M", cdp_url="U")
    assert [(who, what) for who, what, *_ in fake_playwright.log][1:] == [
        ("chromium", "connect_over_cdp"), ("browser", "new_context"), ("made", "new_page"),
        ("made.new1", "goto"), ("made.new1", "bring_to_front")]
    assert svc.current_page is fake_playwright.browser.contexts[0].pages[0]
    assert fake_playwright.exits == [(None, None, None)]


def test_sign_in_uses_the_first_context_and_a_new_tab_beside_existing_ones(fake_playwright):
    log = fake_playwright.log
    existing = FakePage(log, "old")
    fake_playwright.browser.contexts = [FakeContext(log, "first", pages=[existing]), FakeContext(log, "second")]
    svc = ready_service()
    svc.open_marketplace_for_login(marketplace_url="M", cdp_url="U")
    assert svc.current_page is not existing
    assert [who for who, *_ in log if who not in ("manager", "chromium")] == [
        "first", "first.new1", "first.new1"]


class NoPages:
    """A context stand-in without a ``pages`` attribute."""

    def __init__(self, inner):
        self.inner = inner

    def new_page(self):
        return self.inner.new_page()

    def storage_state(self):
        return self.inner.storage_state()


@pytest.mark.parametrize("pages", ["missing", None, [], ()])
def test_storage_state_opens_a_tab_only_when_there_is_none(fake_playwright, pages):
    ctx = FakeContext(fake_playwright.log, "ctx", state={"cookies": []})
    if pages == "missing":
        fake_playwright.browser.contexts = [NoPages(ctx)]
    else:
        ctx.pages = pages
        fake_playwright.browser.contexts = [ctx]
    svc = ready_service()
    assert svc.capture_storage_state(marketplace_url="M", cdp_url="U") == {"cookies": []}
    assert ctx.made == 1 and svc.current_page._name == "ctx.new1"


def test_storage_state_navigates_the_first_of_two_tabs(fake_playwright):
    log = fake_playwright.log
    first, second = FakePage(log, "p1"), FakePage(log, "p2")
    fake_playwright.browser.contexts = [FakeContext(log, "ctx", pages=(first, second))]
    svc = ready_service()
    svc.capture_storage_state(marketplace_url="M", cdp_url="U")
    assert svc.current_page is first
    assert [(who, what) for who, what, *_ in log if who in ("p1", "p2", "ctx")] == [
        ("p1", "goto"), ("p1", "bring_to_front"), ("ctx", "storage_state")]


class DictSub(dict):
    pass


@pytest.mark.parametrize("value, same", [({"cookies": [1]}, True), (DictSub(a=1), True),
                                         (None, False), ([("cookies", [])], False), ("{}", False)])
def test_storage_state_result(fake_playwright, value, same):
    fake_playwright.browser.contexts[0].state = value
    svc = ready_service()
    first = svc.capture_storage_state(marketplace_url="M", cdp_url="U")
    second = svc.capture_storage_state(marketplace_url="M", cdp_url="U")
    if same:
        assert first is value and second is value
    else:
        assert first == {} == second and type(first) is dict and first is not second


def test_a_failing_storage_state_leaves_the_navigated_page(fake_playwright):
    error = RuntimeError("target closed")
    fake_playwright.browser.contexts = [FakeContext(fake_playwright.log, "ctx", pages=[], state_error=error)]
    svc = ready_service()
    with pytest.raises(RuntimeError) as info:
        svc.capture_storage_state(marketplace_url="M", cdp_url="U")
    assert info.value is error
    assert svc.current_page._name == "ctx.new1"
    (exit_args,) = fake_playwright.exits
    assert exit_args[1] is error and exit_args[2] is not None


@pytest.mark.parametrize("op", OPS)
def test_connection_errors_are_converted_inside_the_block(fake_playwright, op):
    fake_playwright.connect_error = ConnectionRefusedError("refused")
    svc = ready_service()
    with pytest.raises(ChromeCdpUnavailableError) as info:
        getattr(svc, op)(marketplace_url="M", cdp_url="http://127.0.0.1:9/")
    assert info.value.args == ("无法连接 Chrome CDP: http://127.0.0.1:9/",)
    assert info.value.__cause__ is fake_playwright.connect_error
    (exit_args,) = fake_playwright.exits
    assert exit_args[1] is info.value


def test_interrupts_during_connection_are_not_converted(fake_playwright):
    fake_playwright.connect_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        ready_service().open_marketplace_for_login(marketplace_url="M", cdp_url="U")


@pytest.mark.parametrize("op", OPS)
def test_an_exit_that_swallows_the_error_ends_with_none(fake_playwright, op):
    fake_playwright.connect_error = RuntimeError("refused")
    fake_playwright.exit_result = 1
    svc = ready_service()
    assert getattr(svc, op)(marketplace_url="M", cdp_url="U") is None
    assert svc.current_page is None


def test_errors_of_the_block_itself_pass_unchanged(fake_playwright, monkeypatch):
    svc = ready_service()

    def bad_enter(self):
        raise LookupError("enter")

    monkeypatch.setattr(fake_playwright.manager_class, "__enter__", bad_enter)
    with pytest.raises(LookupError, match="enter"):
        svc.open_marketplace_for_login(marketplace_url="M", cdp_url="U")

    def bad_exit(self, *exc):
        raise OSError("exit")

    monkeypatch.setattr(fake_playwright.manager_class, "__enter__", lambda self: types.SimpleNamespace(
        chromium=types.SimpleNamespace(connect_over_cdp=lambda url: fake_playwright.browser)))
    monkeypatch.setattr(fake_playwright.manager_class, "__exit__", bad_exit)
    with pytest.raises(OSError, match="exit"):
        svc.capture_storage_state(marketplace_url="M", cdp_url="U")
    assert svc.current_page is not None  # the body ran before the exit failed


def test_readiness_errors_come_before_playwright(fake_playwright):
    svc = browser.BrowserAttachService()

    def ensure(**kw):
        raise ChromeCdpUnavailableError("not ready")

    svc._ensure_cdp_ready = ensure
    with pytest.raises(ChromeCdpUnavailableError, match="not ready"):
        svc.open_marketplace_for_login(marketplace_url="M", cdp_url="U")
    assert fake_playwright.log == []


@pytest.mark.filterwarnings("ignore:subprocess \\d+ is still running:ResourceWarning")
def test_sign_in_starts_a_browser_when_none_answers_and_leaves_it_running(home, chromium_wrapper, http_server):
    url = http_server.page("/ap/signin", "<p>sign in</p>")
    port = free_port()
    cdp_url = f"http://127.0.0.1:{port}"
    svc = browser.BrowserAttachService()
    svc.open_marketplace_for_login(marketplace_url=url, cdp_url=cdp_url, chrome_path=chromium_wrapper.path,
                                   timeout_seconds=20)
    (pid, args), = chromium_wrapper.calls()
    assert args[0] == f"--remote-debugging-port={port}"
    assert (home / ".merxly" / "chrome-profiles" / f"amazon-rufus-{port}").is_dir()
    with urllib.request.urlopen(cdp_url + "/json/version", timeout=5) as r:  # still running
        ws = json.loads(r.read())["webSocketDebuggerUrl"]
    pages = [t["url"] for t in cdp_call(ws, "Target.getTargets")["targetInfos"] if t["type"] == "page"]
    assert url in pages and svc.current_page.url == url
