"""Login watch and seed capture: real Chromium over CDP for the main paths,
stand-ins and a replaced clock for the deadline rules and the fallbacks."""

import inspect
from unittest import mock

import pytest
from playwright.sync_api._generated import Page as PlaywrightPage

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError, SeedRequestNotCapturedError
from merxly.amazon_rufus.domain.models import SeedRequestRecord
from merxly.amazon_rufus.services.browser import BrowserAttachService
from tests.support.httpserver import Response

from . import fakes
from .conftest import STREAM, record_closes, seed_script, stub_readiness, wait_until_down


def spy_login_check(service):
    results = []

    def check(**kwargs):
        results.append(BrowserAttachService._is_marketplace_logged_in(service, **kwargs))
        return results[-1]

    service._is_marketplace_logged_in = check
    return results


def count_request_listeners(monkeypatch):
    """Pages given a "request" listener, and how many each got."""
    seen = {}
    original = PlaywrightPage.on

    def on(page, event, handler):
        if event == "request":
            seen.setdefault(id(page), [page, 0])[1] += 1
        return original(page, event, handler)

    monkeypatch.setattr(PlaywrightPage, "on", on)
    return seen


# -- real browser ----------------------------------------------------------------------

def test_login_cookie_opens_the_product_tab_and_the_seed_comes_with_the_storage_state(
        new_chromium, site, service, monkeypatch):
    browser = new_chromium(extra_args=["--disable-popup-blocking"])
    signin = site.route("GET", "/ap/signin", Response.html(
        "<p>sign in</p><script>window.open('/popup')</script>",
        headers=[("Set-Cookie", "at-main=token; Path=/"), ("Set-Cookie", "session-id=1; Path=/")]))
    site.page("/popup", "<p>opened by the site</p>")
    product = site.page("/dp/B0WATCH", seed_script(STREAM + "?tabId=W1", "{q: 1}"))
    listeners = count_request_listeners(monkeypatch)
    logins = spy_login_check(service)
    stub_readiness(service, True)  # as if this call had started it

    result = service.watch_login_and_capture_seed_request(
        asin="b0watch", country="us", marketplace_url=signin, page_url=product, cdp_url=browser.cdp_url,
        timeout_seconds=15, close_browser=True)

    assert list(result) == ["storage_state", "seed_request", "login_detected"]
    assert result["login_detected"] is True and logins == [True]
    seed = result["seed_request"]
    assert type(seed) is SeedRequestRecord
    assert (seed.page_url, seed.tab_id, seed.asin, seed.country) == (product, "W1", "B0WATCH", "US")
    cookies = {c["name"]: c["value"] for c in result["storage_state"]["cookies"]}
    assert cookies["at-main"] == "token"
    assert len(site.requests_to("/dp/B0WATCH")) == 1
    assert service.current_page.url == product
    # The tab already open, the sign-in tab, the tab the site opened and the
    # product tab: one listener each.
    urls = sorted(page.url.rsplit("/", 1)[-1] for page, _ in listeners.values())
    assert urls == ["B0WATCH", "about:blank", "popup", "signin"]
    assert [n for _, n in listeners.values()] == [1, 1, 1, 1]
    # close_browser and started by the call: closed before the result came back.
    assert wait_until_down(browser.cdp_url)


def test_account_text_login_seen_in_a_later_cycle(chromium, site, service):
    signin = site.page("/ap/signin", (
        '<div id="nav-tools">Hello, sign in Account &amp; Lists</div><script>setTimeout(() => '
        "{ document.querySelector('#nav-tools').textContent = ' Hello, Tester '; }, 1500)</script>"))
    product = site.page("/dp/B0TEXT", seed_script(STREAM, "{tabId: 'X'}"))
    logins = spy_login_check(service)

    result = service.watch_login_and_capture_seed_request(
        asin="b0text", country="de", marketplace_url=signin, page_url=product, cdp_url=chromium.cdp_url,
        timeout_seconds=15, close_browser=True)

    assert result["login_detected"] is True and result["seed_request"].tab_id == "X"
    assert logins[-1] is True and logins.count(True) == 1 and len(logins) >= 2
    assert len(site.requests_to("/dp/B0TEXT")) == 1
    assert chromium.alive()  # running before the call: never closed


# -- stand-ins and a replaced clock --------------------------------------------------

SEED_URL = "https://www.amazon.com/rufus/cl/streaming"


def seed_request(url=SEED_URL):
    return fakes.Request(url=url)


@pytest.fixture
def watching(fake_playwright, clock):
    """``run(service, context, **kw)``: the watch on stand-ins; ``logins`` are the
    login check's answers (False once they run out)."""

    def run(service, context, *, launched=False, browser=None, logins=(), **kwargs):
        browser = browser or fakes.Browser([context])
        fake = fake_playwright(browser)
        answers = list(logins)
        checks = []

        def login_check(**kw):
            checks.append(kw)
            return answers.pop(0) if answers else False

        service._is_marketplace_logged_in = login_check
        readiness = stub_readiness(service, launched)
        closed = record_closes(service)
        args = dict(asin="b0x", country=" us ", marketplace_url="https://www.amazon.com/ap/signin",
                    page_url="https://www.amazon.com/dp/B0X", cdp_url="http://127.0.0.1:9444", timeout_seconds=3)
        args.update(kwargs)
        out = {"checks": checks, "readiness": readiness, "closed": closed, "browser": browser, "fake": fake}
        try:
            out["result"] = service.watch_login_and_capture_seed_request(**args)
        except Exception as exc:  # noqa: BLE001
            out["error"] = exc
        return out

    return run


def advancing(clock, on_wait=None):
    """A page hook whose waits move the clock by the time asked."""

    def hook(what, page):
        if what == "wait":
            ms = page.context.log[-1][2]
            clock.now += ms / 1000
            if on_wait:
                on_wait(page)

    return hook


@pytest.mark.parametrize("timeout, seconds, sleeps", [
    (0, "1", [1.0]), (-4, "1", [1.0]), (3, "3", [1.0, 1.0, 1.0]), (2.9, "2", [1.0, 1.0]), (True, "1", [1.0]),
    (30, "30", [1.0] * 30),
])
def test_deadline_message_and_sleeps_of_a_login_never_seen(service, watching, clock, timeout, seconds, sleeps):
    context = fakes.Context()  # pages that cannot wait: the service sleeps on the module's clock
    out = watching(service, context, timeout_seconds=timeout)
    error = out["error"]
    assert type(error) is SeedRequestNotCapturedError and error.__cause__ is None
    assert error.args == (f"未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 {seconds} 秒；请确认 US "
                          "站点已登录且目标商品页支持 Rufus: https://www.amazon.com/dp/B0X",)
    assert clock.sleeps == sleeps
    assert len(context.opened) == 1 and len(out["checks"]) == len(sleeps)
    assert out["readiness"][0]["timeout_seconds"] == max(1, min(int(timeout), 10))
    assert context.log[1][3] == {"wait_until": "domcontentloaded", "timeout": int(seconds) * 1000}


@pytest.mark.parametrize("extra, launch", [({}, True), ({"launch_if_needed": ""}, False),
                                           ({"launch_if_needed": [0], "chrome_path": "/opt/edge"}, True)])
def test_the_readiness_step_and_the_connection(service, watching, clock, extra, launch):
    out = watching(service, fakes.Context(), timeout_seconds=45, **extra)
    assert out["readiness"] == [{"cdp_url": "http://127.0.0.1:9444", "timeout_seconds": 10,
                                 "chrome_path": extra.get("chrome_path"), "launch_if_needed": launch,
                                 "new_chrome": False}]
    assert out["fake"].connected == ["http://127.0.0.1:9444"]


def test_time_spent_getting_ready_does_not_count(service, watching, clock):
    def slow_start():
        clock.now += 50
        return False

    out = watching(service, fakes.Context(), launched=slow_start, timeout_seconds=2)
    assert clock.sleeps == [1.0, 1.0] and isinstance(out["error"], SeedRequestNotCapturedError)


@pytest.mark.parametrize("arrives_in_sleep, returned", [(1, True), (2, True), (3, False)])
def test_a_record_is_returned_only_if_a_cycle_starts_before_the_deadline(service, watching, clock,
                                                                         arrives_in_sleep, returned):
    context = fakes.Context(storage_state=["not", "a", "dict"])

    def deliver(n):
        if n == arrives_in_sleep:
            context.opened[0].emit("request", seed_request())

    clock.on_sleep = deliver
    out = watching(service, context, timeout_seconds=3)
    if returned:
        assert out["result"]["storage_state"] == {} and out["result"]["login_detected"] is False
        assert len(clock.sleeps) == arrives_in_sleep
    else:
        assert isinstance(out["error"], SeedRequestNotCapturedError)


@pytest.mark.parametrize("second_on", ["the same tab", "a tab already open"])
def test_a_seed_sent_while_the_sign_in_tab_loads_returns_at_the_first_cycle(service, watching, clock, second_on):
    state = type("State", (dict,), {})(cookies=[])

    def hook(what, page):
        if what == "goto":
            page.emit("request", seed_request(SEED_URL + "?first=1"))
            other = page if second_on == "the same tab" else already_open
            other.emit("request", seed_request(SEED_URL + "?second=1"))

    context = fakes.Context(storage_state=state, hook=hook)
    already_open = fakes.Page(context, 9)
    context.pages.append(already_open)
    out = watching(service, context, logins=[True])
    assert out["result"] == {"storage_state": state, "seed_request": out["result"]["seed_request"],
                             "login_detected": False}
    assert out["result"]["storage_state"] is state
    assert out["result"]["seed_request"].request_url == SEED_URL + "?first=1"
    assert out["checks"] == [] and len(context.opened) == 1 and clock.sleeps == []


def test_the_watch_hands_back_a_storage_state_that_passes_isinstance_dict(service, watching):
    state = mock.MagicMock(spec=dict)  # isinstance(state, dict) holds

    def hook(what, page):
        if what == "goto":
            page.emit("request", seed_request())

    out = watching(service, fakes.Context(storage_state=state, hook=hook))
    assert out["result"]["storage_state"] is state


def test_product_tab_opens_once_in_the_cycle_that_sees_the_login(service, watching, clock):
    def on_goto_product(what, page):
        if what == "goto" and page.number == 1:
            page.emit("request", seed_request())
        advancing(clock)(what, page)

    context = fakes.Context(fakes.WaitingPage, hook=on_goto_product)
    out = watching(service, context, logins=[False, True], timeout_seconds=10)
    waits = [entry for entry in context.log if entry[0] == "wait"]
    assert waits == [("wait", 0, 1000), ("wait", 1, 1000)]
    assert [entry[0:3] for entry in context.log if entry[0] == "goto"] == [
        ("goto", 0, "https://www.amazon.com/ap/signin"), ("goto", 1, "https://www.amazon.com/dp/B0X")]
    # The product tab's time-out is what is left when it opens.
    assert [entry[3]["timeout"] for entry in context.log if entry[0] == "goto"] == [10000, 9000]
    assert len(out["checks"]) == 2 and out["result"]["login_detected"] is True
    assert out["result"]["seed_request"].page_url == "https://www.amazon.com/dp/B0X"
    assert service.current_page is context.opened[1] and len(context.opened) == 2
    # The login check was given the context, a fresh list of its pages and the marketplace.
    first = out["checks"][0]
    assert first["context"] is context and first["pages"] == context.pages[:1]
    assert first["pages"] is not context.pages and first["marketplace_url"] == "https://www.amazon.com/ap/signin"


def test_once_the_login_is_seen_it_is_not_checked_again(service, watching, clock):
    waits = []

    def on_wait(page):
        waits.append(page.number)
        if len(waits) == 4:
            page.emit("request", seed_request())

    context = fakes.Context(fakes.WaitingPage, hook=advancing(clock, on_wait))
    out = watching(service, context, logins=[False, True, False, False], timeout_seconds=10)
    assert out["result"]["login_detected"] is True
    assert len(out["checks"]) == 2 and len(context.opened) == 2
    assert waits == [0, 1, 1, 1]


def test_wait_slices_shrink_to_the_time_left(service, watching, clock):
    def hook(what, page):
        if what == "wait":
            clock.now += 0.75

    context = fakes.Context(fakes.WaitingPage, hook=hook)
    watching(service, context, timeout_seconds=2)
    assert [e[2] for e in context.log if e[0] == "wait"] == [1000, 1000, 500]


@pytest.mark.parametrize("kind", ["with on", "on not callable", "bare"])
def test_every_page_gets_one_listener_whichever_way_it_is_reported(service, watching, clock, kind):
    context = fakes.BareContext() if kind == "bare" else fakes.Context()
    if kind == "on not callable":
        context.on = None
    opened_by_site = fakes.Page(context, 99)
    opened_by_site.url = "https://www.amazon.com/popup"
    already_open = fakes.Page(context, 98)

    def during_sleep(n):
        if n == 1 and kind != "bare":
            context.add(opened_by_site) if kind == "with on" else context.pages.append(opened_by_site)
        if n == 2:
            page = opened_by_site if kind != "bare" else context.opened[0]
            page.emit("request", seed_request())

    if kind != "bare":
        context.pages.append(already_open)
    clock.on_sleep = during_sleep
    out = watching(service, context, timeout_seconds=5)
    seed = out["result"]["seed_request"]
    pages = [context.opened[0]] + ([already_open, opened_by_site] if kind != "bare" else [])
    assert [len(p.listeners["request"]) for p in pages] == [1] * len(pages)
    assert seed.page_url == (opened_by_site.url if kind != "bare" else "https://www.amazon.com/ap/signin")


def test_the_first_context_or_a_new_one_is_watched(service, watching, clock):
    first, second = fakes.Context(), fakes.Context()
    watching(service, first, browser=fakes.Browser([first, second]), timeout_seconds=1)
    assert len(first.opened) == 1 and second.opened == []
    out = watching(service, None, browser=fakes.Browser([], page_class=fakes.Page), timeout_seconds=1)
    assert out["browser"].closed == ["new_context"] and isinstance(out["error"], SeedRequestNotCapturedError)


def fail_on_new_page(what, page):
    if what == "goto":
        raise TimeoutError("navigation")


@pytest.mark.parametrize("close_browser, launched, closed", [
    (True, True, True), (True, False, False), (False, True, False), ("", 1, False), ("yes", 1, True),
])
@pytest.mark.parametrize("outcome", ["result", "deadline", "error"])
def test_close_browser_closes_only_a_browser_the_call_started(service, watching, clock, close_browser, launched,
                                                              closed, outcome):
    hooks = {"result": lambda what, page: what == "goto" and page.emit("request", seed_request()),
             "deadline": None, "error": fail_on_new_page}
    context = fakes.Context(hook=hooks[outcome])
    out = watching(service, context, launched=launched, close_browser=close_browser)
    assert out["closed"] == ([out["browser"]] if closed else [])
    assert ("result" in out) == (outcome == "result")
    # The deadline error comes after a normal exit from the block.
    assert out["fake"].exits == [TimeoutError if outcome == "error" else None]


def test_a_failed_connection_closes_nothing(service, watching):
    refused = ConnectionRefusedError("refused")
    out = watching(service, None, browser=refused, launched=True, close_browser=True, cdp_url="http://h:2")
    error = out["error"]
    assert type(error) is ChromeCdpUnavailableError and error.args == ("无法连接 Chrome CDP: http://h:2",)
    assert error.__cause__ is refused and out["closed"] == []
    assert out["fake"].exits == [ChromeCdpUnavailableError]


def test_register_page_and_its_listeners_are_functions_of_the_watch(service, watching, clock):
    context = fakes.Context()
    watching(service, context, timeout_seconds=1)
    [register_page] = context.page_handlers
    assert register_page.__qualname__ == \
        "BrowserAttachService.watch_login_and_capture_seed_request.<locals>.register_page"
    assert register_page.__module__ == "merxly.amazon_rufus.services.browser"
    assert register_page.__annotations__ == {"page": "Any", "return": "None"}
    assert str(inspect.signature(register_page)) == "(page: 'Any') -> 'None'"
    [listener] = context.opened[0].listeners["request"]
    assert listener.__qualname__ == ("BrowserAttachService.watch_login_and_capture_seed_request.<locals>"
                                     ".register_page.<locals>.on_request")
    assert listener.__annotations__ == {"request": "Any", "return": "None"}
    # Registering again is a no-op; a new page gets its listener.
    page = fakes.Page(context, 5)
    assert register_page(page=page) is None and register_page(page) is None
    assert len(page.listeners["request"]) == 1
    with pytest.raises(TypeError):
        register_page()


@pytest.mark.parametrize("failure", ["navigation", "close after a capture"])
def test_an_error_the_exit_swallows_ends_the_watch_as_the_deadline_does(service, fake_playwright, clock, failure):
    from .test_capture import swallowing_exit

    def hook(what, page):
        if what == "goto":
            if failure == "navigation":
                raise TimeoutError("navigation")
            page.emit("request", seed_request())

    def close(browser):
        raise OSError("close failed")

    fake = fake_playwright(fakes.Browser([fakes.Context(hook=hook)]))
    swallowing_exit(fake)
    stub_readiness(service, True)
    service._close_new_chrome = close
    with pytest.raises(SeedRequestNotCapturedError) as raised:
        service.watch_login_and_capture_seed_request(
            asin="a", country="us", marketplace_url="https://m/", page_url="https://p/", cdp_url="u",
            timeout_seconds=1, close_browser=True)
    assert raised.value.__cause__ is None
    # The failed close replaces what was on its way out; the exit drops it.
    assert fake.exits == [OSError]


@pytest.mark.parametrize("url, admitted", [
    ("https://www.amazon.co.uk/rufus/cl/streaming", True),   # the sign-in's marketplace
    ("https://www.amazon.de/rufus/cl/streaming", True),      # the product page's
    ("https://www.amazon.fr/rufus/cl/streaming", False),
])
def test_the_watch_takes_seed_requests_to_either_marketplace_it_opened(service, watching, url, admitted):
    def hook(what, page):
        if what == "goto":
            page.emit("request", seed_request(url))

    context = fakes.Context(hook=hook)
    out = watching(service, context, marketplace_url="https://www.amazon.co.uk/ap/signin",
                   page_url="https://www.amazon.de/dp/B0X")
    if admitted:
        assert out["result"]["seed_request"].request_url == url
    else:
        assert type(out["error"]) is SeedRequestNotCapturedError
