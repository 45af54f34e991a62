import types

import httpx
import pytest

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError
from merxly.amazon_rufus.services import browser
from tests.support.httpserver import Response, free_port

SVC = browser.BrowserAttachService()


@pytest.mark.parametrize("url, port", [
    ("http://127.0.0.1:9222", 9222),
    ("http://127.0.0.1:9333/", 9333),
    ("ws://localhost:1/devtools/browser?x=1", 1),
    ("http://127.0.0.1", 9222),
    ("https://127.0.0.1:0/", 9222),
    ("", 9222),
    ("127.0.0.1:9444", 9222),  # no "//": no network location, no port
])
def test_port_rule(url, port):
    assert SVC._resolve_cdp_port(url) == port
    assert type(SVC._resolve_cdp_port(url)) is int


@pytest.mark.parametrize("url", ["http://127.0.0.1:65536", "http://127.0.0.1:abc"])
def test_port_rule_lets_the_splitting_error_through(url):
    with pytest.raises(ValueError):
        SVC._resolve_cdp_port(url)


def test_probe_status_rule_and_version_url(http_server):
    http_server.route("GET", "/up/json/version", Response.json({}))
    http_server.route("GET", "/redirect/json/version", Response(302, [("Location", "/nowhere")]))
    http_server.route("GET", "/broken/json/version", Response(503))
    http_server.route("GET", "/crash/json/version", Response(500))
    assert SVC._is_cdp_available(http_server.url("/up")) is True
    assert SVC._is_cdp_available(http_server.url("/up///")) is True
    assert SVC._is_cdp_available(http_server.url("/redirect")) is True  # not followed
    assert SVC._is_cdp_available(http_server.url("/missing")) is True  # 404 is a live endpoint
    assert SVC._is_cdp_available(http_server.url("/broken")) is False
    assert SVC._is_cdp_available(http_server.url("/crash")) is False
    assert [r.path for r in http_server.requests] == [
        "/up/json/version", "/up/json/version", "/redirect/json/version", "/missing/json/version",
        "/broken/json/version", "/crash/json/version"]


def test_probe_of_a_real_browser_and_a_closed_port(chromium):
    assert SVC._is_cdp_available(chromium.cdp_url) is True
    assert SVC._is_cdp_available(f"http://127.0.0.1:{free_port()}") is False
    assert SVC._is_cdp_available("not a url") is False  # httpx's own error


def test_probe_lets_foreign_errors_through(monkeypatch):
    def get(url, timeout):
        raise RuntimeError(url, timeout)

    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=get, HTTPError=httpx.HTTPError))
    with pytest.raises(RuntimeError) as info:
        SVC._is_cdp_available("http://h:1//")
    assert info.value.args == ("http://h:1/json/version", 1)


def test_wait_returns_after_one_probe_on_a_live_endpoint(clock, chromium):
    assert SVC._wait_for_cdp(chromium.cdp_url, timeout_seconds=5) is None
    assert clock.sleeps == []


def test_wait_takes_any_answer_below_500_at_its_first_probe(clock, http_server):
    http_server.route("GET", "/redirect/json/version", Response(302, [("Location", "/nowhere")]))
    for base in ("/missing", "/redirect"):  # a 404, and a redirect that is not followed
        assert SVC._wait_for_cdp(http_server.url(base) + "/", timeout_seconds=5) is None
    assert clock.sleeps == [] and [r.path for r in http_server.requests] == [
        "/missing/json/version", "/redirect/json/version"]


@pytest.mark.parametrize("timeout, window", [(0, 1), (-5, 1), (1, 1), (2.9, 2), (3, 3)])
def test_wait_on_a_closed_port_fails_after_its_window(clock, timeout, window):
    url = f"http://127.0.0.1:{free_port()}//"
    start = clock.now
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._wait_for_cdp(url, timeout_seconds=timeout)
    err = info.value
    assert err.args == ("Chrome CDP 端点不可用: " + url,)
    assert isinstance(err.__cause__, httpx.ConnectError) and err.__suppress_context__
    # a probe, then a pause, for as long as the clock reads below the deadline
    assert clock.sleeps == [0.25] * (window * 4)
    assert clock.now == start + window


def test_wait_on_an_endpoint_answering_503_has_no_cause(clock, http_server):
    http_server.route("GET", "/json/version", Response(503))
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._wait_for_cdp(http_server.base_url, timeout_seconds=1)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert len(http_server.requests_to("/json/version")) == 4 == len(clock.sleeps)


def test_wait_keeps_the_last_http_error_across_503_answers(clock, monkeypatch):
    errors = iter([httpx.ConnectError("first"), None, httpx.ReadTimeout("second"), None, None, None])

    def get(url, timeout):
        e = next(errors)
        if e is not None:
            raise e
        return types.SimpleNamespace(status_code=503)

    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=get, HTTPError=httpx.HTTPError))
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._wait_for_cdp("u", timeout_seconds=1)
    assert str(info.value.__cause__) == "second"


def test_wait_succeeds_when_the_endpoint_comes_up(clock, monkeypatch):
    answers = iter([httpx.ConnectError("down"), types.SimpleNamespace(status_code=503),
                    types.SimpleNamespace(status_code=200)])

    def get(url, timeout):
        a = next(answers)
        if isinstance(a, Exception):
            raise a
        return a

    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=get, HTTPError=httpx.HTTPError))
    assert SVC._wait_for_cdp("u", timeout_seconds=1) is None
    assert clock.sleeps == [0.25, 0.25]


def test_wait_lets_foreign_errors_end_it(clock, monkeypatch):
    def get(url, timeout):
        raise KeyError(url)

    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=get, HTTPError=httpx.HTTPError))
    with pytest.raises(KeyError):
        SVC._wait_for_cdp("u", timeout_seconds=5)
    assert clock.sleeps == []


class Readiness:
    """A service with its start, probe and wait replaced on the instance."""

    def __init__(self, available=True, start_error=None):
        self.calls = []
        svc = self.svc = browser.BrowserAttachService()

        def start(**kw):
            self.calls.append(("start", kw))
            if start_error is not None:
                raise start_error

        def probe(*a, **kw):
            self.calls.append(("probe", a, kw))
            return available

        def wait(*a, **kw):
            self.calls.append(("wait", a, kw))

        svc._start_new_chrome, svc._is_cdp_available, svc._wait_for_cdp = start, probe, wait


START = ("start", {"cdp_url": "U", "chrome_path": "C"})
PROBE = ("probe", ("U",), {})
WAIT = ("wait", ("U",), {"timeout_seconds": 3})


@pytest.mark.parametrize("new_chrome, launch, available, calls, launched", [
    (True, False, True, [PROBE, START, WAIT], False),  # started, but somebody else's answers
    (1, True, False, [PROBE, START, WAIT], True),       # new_chrome wins; nothing answered before
    (False, True, True, [PROBE, WAIT], False),      # probed twice in all (probe, then the wait)
    (False, "yes", 0, [PROBE, START, WAIT], True),  # probe result by its truth value
    (None, [], True, [WAIT], False),                # only waits for somebody else's browser
])
def test_readiness_decision(new_chrome, launch, available, calls, launched):
    r = Readiness(available)
    result = r.svc._ensure_cdp_ready(cdp_url="U", timeout_seconds=3.7, chrome_path="C",
                                     launch_if_needed=launch, new_chrome=new_chrome)
    assert result is launched
    assert r.calls == calls


def test_a_failed_start_ends_readiness_without_a_wait():
    r = Readiness(available=False, start_error=ChromeCdpUnavailableError("nope"))
    with pytest.raises(ChromeCdpUnavailableError, match="nope"):
        r.svc._ensure_cdp_ready(cdp_url="U", timeout_seconds=3, chrome_path="C",
                                launch_if_needed=True, new_chrome=False)
    assert [c[0] for c in r.calls] == ["probe", "start"]


def test_readiness_without_launch_fails_after_the_window(clock):
    url = f"http://127.0.0.1:{free_port()}"
    svc = browser.BrowserAttachService()
    svc._start_new_chrome = lambda **kw: pytest.fail("nothing may be started")
    with pytest.raises(ChromeCdpUnavailableError, match="Chrome CDP 端点不可用: "):
        svc._ensure_cdp_ready(cdp_url=url, timeout_seconds=1, chrome_path=None,
                              launch_if_needed=False, new_chrome=False)
    assert sum(clock.sleeps) == 1.0


# -- closing a started browser: stand-in browsers ----------------------------------

class Session:
    def __init__(self, log, error=None):
        self.log, self.error = log, error

    def send(self, *args):
        self.log.append(("send",) + args)
        if self.error is not None:
            raise self.error


class StandInBrowser:
    def __init__(self, send_error=None, close_error=None, session_error=None):
        self.log = []
        self.send_error, self.close_error, self.session_error = send_error, close_error, session_error

    def new_browser_cdp_session(self, *args):
        self.log.append(("session",) + args)
        if self.session_error is not None:
            raise self.session_error
        return Session(self.log, self.send_error)

    def close(self, *args):
        self.log.append(("close",) + args)
        if self.close_error is not None:
            raise self.close_error


def test_close_sends_browser_close_and_nothing_else():
    b = StandInBrowser()
    assert SVC._close_new_chrome(b) is None
    assert b.log == [("session",), ("send", "Browser.close")]


@pytest.mark.parametrize("failure", [{"send_error": RuntimeError("gone")},
                                     {"session_error": ValueError("no session")}])
def test_close_falls_back_to_the_browser_close(failure):
    b = StandInBrowser(**failure)
    assert SVC._close_new_chrome(browser=b) is None
    assert b.log[-1] == ("close",) and [e for e in b.log if e == ("close",)] == [("close",)]


def test_close_on_an_object_with_neither_method_does_nothing():
    assert SVC._close_new_chrome(object()) is None
    assert SVC._close_new_chrome(types.SimpleNamespace(close="not callable")) is None


def test_close_error_of_the_fallback_escapes_with_the_first_error_as_context():
    first, second = RuntimeError("send"), OSError("close")
    b = StandInBrowser(send_error=first, close_error=second)
    with pytest.raises(OSError) as info:
        SVC._close_new_chrome(b)
    assert info.value is second and info.value.__context__ is first


def test_close_lets_interrupts_through_without_the_fallback():
    b = StandInBrowser(send_error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        SVC._close_new_chrome(b)
    assert ("close",) not in b.log


def test_close_fallback_attribute_errors_other_than_missing_escape():
    class Odd:
        @property
        def close(self):
            raise LookupError("close lookup")

    with pytest.raises(LookupError) as info:
        SVC._close_new_chrome(Odd())
    assert isinstance(info.value.__context__, AttributeError)  # no new_browser_cdp_session
