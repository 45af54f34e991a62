"""Product-page seed capture: real Chromium over CDP for the main paths,
stand-ins for the frame's plumbing and the closing rules."""

import json
import time

import pytest

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError, SeedRequestNotCapturedError
from merxly.amazon_rufus.domain.models import SeedRequestRecord
from tests.support.httpserver import free_port

from . import fakes
from .conftest import STREAM, endpoint_up, record_closes, seed_script, stub_readiness, wait_until_down


def capture(service, **kwargs):
    args = dict(asin=" b0test1 ", country=" us ", timeout_seconds=5)
    args.update(kwargs)
    return service.capture_seed_request(**args)


def seed_by(service, operation, **args):
    """The seed request that capture_seed_request ("capture") or the login
    watch ("watch", marketplace_url = page_url) records."""
    if operation == "capture":
        return service.capture_seed_request(**args)
    return service.watch_login_and_capture_seed_request(marketplace_url=args["page_url"], **args)["seed_request"]


# -- real browser ----------------------------------------------------------------------

@pytest.mark.parametrize("query, body, tab_id", [
    ("?tabId=T-1&x=1", "{q: 'hi'}", "T-1"),
    ("", "{tabId: 'B7', q: 'hi'}", "B7"),
])
def test_first_streaming_request_of_the_product_tab_is_returned(chromium, site, service, query, body, tab_id):
    product = site.page("/dp/B0TEST1", "<p>product</p>" + seed_script(STREAM + query, body)
                        + seed_script(STREAM + "?second=1", "{n: 2}", delay_ms=100))
    seen = []

    def on_captured(page, record):
        seen.append((page, record, page.evaluate("document.location.pathname")))

    before = int(time.time() * 1000)
    seed = capture(service, page_url=product, cdp_url=chromium.cdp_url, on_captured=on_captured)
    after = int(time.time() * 1000)

    assert type(seed) is SeedRequestRecord
    assert seed.request_url == site.url(STREAM + query)
    assert json.loads(seed.request_body) == json.loads(site.requests_to(STREAM)[0].body)
    assert type(seed.request_headers) is dict and seed.request_headers["x-probe"] == "seed"
    assert (seed.page_url, seed.tab_id, seed.asin, seed.country) == (product, tab_id, "B0TEST1", "US")
    assert before <= seed.captured_at <= after
    # The callback saw the live tab and the very record returned.
    assert seen == [(service.current_page, seed, "/dp/B0TEST1")]
    assert service.current_page.url == product
    assert chromium.alive()  # it was running before the call


def test_requests_of_other_tabs_or_after_the_wait_are_not_seen(chromium, site, service):
    noisy = site.page("/noisy", "<script>setInterval(() => fetch('/rufus/cl/streaming?other=1', "
                                "{method: 'POST', body: '{}'}), 50)</script>")
    other = chromium.call("Target.createTarget", {"url": noisy})["targetId"]
    try:
        site.wait_for_requests(1, path=STREAM)
        late = site.page("/dp/LATE", seed_script(STREAM, "{}", delay_ms=2500))
        called = []
        with pytest.raises(SeedRequestNotCapturedError) as raised:
            capture(service, page_url=late, cdp_url=chromium.cdp_url, country=" gb ",
                    on_captured=lambda *a: called.append(a))
    finally:
        chromium.call("Target.closeTarget", {"targetId": other})
    assert raised.value.args == ("未捕获 /rufus/cl/streaming。请先执行 merxly amazon-rufus init GB，"
                                 "并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: " + late,)
    assert raised.value.__cause__ is None
    assert called == []
    assert service.current_page.url == late


@pytest.mark.parametrize("operation", ["capture", "watch"])
def test_a_seed_request_that_cannot_be_recorded_is_passed_over(chromium, site, service, operation):
    # A body that decodes to a JSON array has no tab id to look up. Under
    # Playwright a listener's error would come back from the next call and end
    # the operation; the good seed request that follows is recorded instead.
    page = site.page("/dp/B0ARRAY", f"<script>fetch({STREAM!r}, {{method: 'POST', body: '[1, 2]'}})</script>"
                     + seed_script(STREAM + "?second=1", "{n: 2}", delay_ms=300))
    args = dict(asin="b0array", country="us", page_url=page, cdp_url=chromium.cdp_url, timeout_seconds=5)
    seed = seed_by(service, operation, **args)
    assert len(site.requests_to(STREAM)) == 2
    assert seed.request_url == site.url(STREAM + "?second=1") and json.loads(seed.request_body) == {"n": 2}
    assert chromium.alive()


@pytest.mark.parametrize("operation", ["capture", "watch"])
def test_a_frame_of_another_origin_gets_no_seed_request_recorded(chromium, site, service, operation):
    # The replay sends the session cookie to the recorded URL: a third-party
    # frame (here localhost against the page's 127.0.0.1) posting to a marker
    # URL must not become the seed request, even when it comes first.
    frame = site.page("/beacon", seed_script(STREAM + "?frame=1", "{f: 1}"))
    framed = frame.replace("127.0.0.1", "localhost")
    page = site.page("/dp/B0FRAME", f"<iframe src={framed!r}></iframe>"
                     + seed_script(STREAM + "?own=1", "{n: 1}", delay_ms=700))
    args = dict(asin="b0frame", country="us", page_url=page, cdp_url=chromium.cdp_url, timeout_seconds=5)
    seed = seed_by(service, operation, **args)
    frame_posts = [r for r in site.requests_to(STREAM) if r.query == "frame=1"]
    assert frame_posts and frame_posts[0].header("host").startswith("localhost:")  # it was sent first
    assert seed.request_url == site.url(STREAM + "?own=1")


# The browser is meant to outlive the call: its process object is dropped.
@pytest.mark.filterwarnings("ignore:subprocess .* is still running:ResourceWarning")
@pytest.mark.parametrize("keep", ["nothing", "callback"])
def test_a_browser_the_call_started_is_closed_unless_kept(site, service, chromium_wrapper, tmp_path, monkeypatch,
                                                          keep):
    monkeypatch.setenv("HOME", str(tmp_path))
    cdp_url = f"http://127.0.0.1:{free_port()}"
    product = site.page("/dp/B0NEW", seed_script(STREAM, "{}"))
    seed = capture(service, page_url=product, cdp_url=cdp_url, new_chrome=True,
                   chrome_path=chromium_wrapper.path, timeout_seconds=10,
                   on_captured=(lambda page, record: True) if keep == "callback" else None)
    assert seed.page_url == product
    assert len(chromium_wrapper.calls()) == 1
    if keep == "callback":
        assert endpoint_up(cdp_url)
        return
    assert wait_until_down(cdp_url)


@pytest.mark.filterwarnings("ignore:subprocess .* is still running:ResourceWarning")
@pytest.mark.parametrize("operation", ["capture", "watch"])
def test_a_browser_of_the_user_s_own_is_never_closed(chromium, site, service, chromium_wrapper, tmp_path,
                                                     monkeypatch, operation):
    # The user's browser already answers at cdp_url: a second one started for
    # the call cannot take the port, and the call attaches to the user's.
    monkeypatch.setenv("HOME", str(tmp_path))
    product = site.page("/dp/B0OWN", seed_script(STREAM, "{}"))
    args = dict(asin="b0own", country="us", page_url=product, cdp_url=chromium.cdp_url, timeout_seconds=5,
                chrome_path=chromium_wrapper.path)
    if operation == "capture":
        seed = service.capture_seed_request(new_chrome=True, **args)
        assert len(chromium_wrapper.calls()) == 1  # a second browser was started all the same
    else:
        seed = service.watch_login_and_capture_seed_request(marketplace_url=product, close_browser=True,
                                                            **args)["seed_request"]
        assert chromium_wrapper.calls() == []
    assert seed.page_url == product
    time.sleep(0.5)  # a close would take the endpoint down at once
    assert chromium.alive()
    assert chromium.call("Target.getTargets")["targetInfos"]  # tabs and all


# -- stand-ins: the frame's plumbing and the closing rules ------------------------------

SEED_URL = "https://www.amazon.com/rufus/cl/streaming"


def fake_capture(service, fake_playwright, *, launched=False, contexts=None, hook=None, seed=True, **kwargs):
    def fire(what, page):
        if what == "goto" and seed:
            page.emit("request", fakes.Request(url=SEED_URL))
        if hook:
            hook(what, page)

    if contexts is None:
        contexts = [fakes.Context(fakes.WaitingPage, hook=fire)]
    fake = fake_playwright(fakes.Browser(contexts))
    readiness = stub_readiness(service, launched)
    closed = record_closes(service)
    args = dict(asin="b0x", country="us", page_url="https://www.amazon.com/dp/B0X",
                cdp_url="http://127.0.0.1:9333", timeout_seconds=30)
    args.update(kwargs)
    outcome = {"fake": fake, "readiness": readiness, "closed": closed, "contexts": contexts}
    try:
        outcome["seed"] = service.capture_seed_request(**args)
    except Exception as exc:  # noqa: BLE001
        outcome["error"] = exc
    return outcome


@pytest.mark.parametrize("timeout, ready_wait, nav_timeout", [
    (0, 1, 1000), (-3, 1, 1000), (30, 10, 30000), (2.9, 2, 2000), (True, 1, 1000), (5, 5, 5000),
])
def test_timeouts_of_readiness_navigation_and_wait(service, fake_playwright, timeout, ready_wait, nav_timeout):
    out = fake_capture(service, fake_playwright, timeout_seconds=timeout, new_chrome="", launch_if_needed="x",
                       chrome_path="/opt/chrome")
    assert out["readiness"] == [{"cdp_url": "http://127.0.0.1:9333", "timeout_seconds": ready_wait,
                                 "chrome_path": "/opt/chrome", "launch_if_needed": True, "new_chrome": False}]
    [context] = out["contexts"]
    page = context.opened[0]
    assert out["fake"].connected == ["http://127.0.0.1:9333"]
    assert context.log == [("new_page", 0), ("front", 0),
                           ("goto", 0, "https://www.amazon.com/dp/B0X",
                            {"wait_until": "domcontentloaded", "timeout": nav_timeout}),
                           ("wait", 0, 1000)]
    assert page.listeners["request"] and out["seed"].page_url == "https://www.amazon.com/dp/B0X"


def test_the_tab_is_opened_in_the_first_context_or_a_new_one(service, fake_playwright):
    first, second = fakes.Context(fakes.WaitingPage), fakes.Context(fakes.WaitingPage)
    out = fake_capture(service, fake_playwright, contexts=[first, second], seed=False)
    assert isinstance(out["error"], SeedRequestNotCapturedError)
    assert len(first.opened) == 1 and second.opened == []
    out = fake_capture(service, fake_playwright, contexts=[], seed=False)
    assert isinstance(out["error"], SeedRequestNotCapturedError)
    assert out["fake"].browser.closed == ["new_context"]


class Boom(Exception):
    pass


def raise_boom(*args):
    raise Boom("callback")


@pytest.mark.parametrize("launched, keep_chrome_open, on_captured, seed, closed", [
    (False, False, None, True, False),
    (False, False, lambda page, record: False, True, False),
    (True, False, None, True, True),
    (True, True, None, True, False),
    (True, False, lambda page, record: True, True, False),
    (True, False, lambda page, record: "keep", True, False),
    (True, False, lambda page, record: None, True, True),
    (True, False, lambda page, record: 0, True, True),
    (True, False, raise_boom, True, True),
    (True, 1, raise_boom, True, False),
    (True, False, None, False, True),
    (True, True, None, False, False),
    (1, False, None, True, True),
])
def test_closing_rules(service, fake_playwright, launched, keep_chrome_open, on_captured, seed, closed):
    out = fake_capture(service, fake_playwright, launched=launched, keep_chrome_open=keep_chrome_open,
                       on_captured=on_captured, seed=seed)
    assert out["closed"] == ([out["fake"].browser] if closed else [])
    if not seed:
        assert isinstance(out["error"], SeedRequestNotCapturedError)
    elif on_captured is raise_boom:
        assert isinstance(out["error"], Boom) and "seed" not in out
    else:
        assert isinstance(out["seed"], SeedRequestRecord)
    # The block is always left through its exit, after the closing step.
    assert out["fake"].exits == [type(out["error"]) if "error" in out else None]


def test_the_callback_gets_the_tab_and_the_record(service, fake_playwright):
    seen = []
    out = fake_capture(service, fake_playwright, on_captured=lambda *args: seen.append(args))
    [context] = out["contexts"]
    assert seen == [(context.opened[0], out["seed"])] and service.current_page is context.opened[0]


def test_a_navigation_error_after_a_capture_escapes_and_closes(service, fake_playwright):
    def fail(what, page):
        if what == "goto":
            raise TimeoutError("navigation")

    out = fake_capture(service, fake_playwright, launched=True, hook=fail)
    assert isinstance(out["error"], TimeoutError) and "seed" not in out
    assert out["closed"] == [out["fake"].browser]


def test_a_failed_connection_closes_nothing(service, fake_playwright):
    refused = ConnectionRefusedError("refused")
    fake = fake_playwright(refused)
    stub_readiness(service, True)
    closed = record_closes(service)
    service.current_page = "before"
    with pytest.raises(ChromeCdpUnavailableError) as raised:
        service.capture_seed_request(asin="a", country="c", page_url="p", cdp_url="http://h:1", timeout_seconds=1)
    assert raised.value.args == ("无法连接 Chrome CDP: http://h:1",) and raised.value.__cause__ is refused
    assert closed == [] and fake.exits == [ChromeCdpUnavailableError]
    assert service.current_page == "before"


def test_a_failing_close_replaces_the_pending_error(service, fake_playwright):
    out = fake_capture(service, fake_playwright, launched=True, seed=False)
    assert isinstance(out["error"], SeedRequestNotCapturedError)

    def close(browser):
        raise OSError("close failed")

    service._close_new_chrome = close
    with pytest.raises(OSError) as raised:
        service.capture_seed_request(asin="a", country="c", page_url="p", cdp_url="u", timeout_seconds=1)
    assert isinstance(raised.value.__context__, SeedRequestNotCapturedError)


def swallowing_exit(fake):
    """Makes the automation block's exit drop whatever error reaches it."""

    class Swallowing:
        def __enter__(self):
            return fake.sync_playwright().__enter__()

        def __exit__(self, *exc):
            fake.exits.append(exc[0])
            return True

    fake.module.sync_playwright = Swallowing


def test_an_exit_that_swallows_the_error_gives_none(service, fake_playwright, monkeypatch):
    fake = fake_playwright(fakes.Browser([fakes.Context(fakes.WaitingPage)]))
    stub_readiness(service, False)
    swallowing_exit(fake)
    assert service.capture_seed_request(asin="a", country="c", page_url="p", cdp_url="u", timeout_seconds=1) is None


def test_a_failed_close_after_a_capture_that_the_exit_swallows_gives_none(service, fake_playwright):
    def fire(what, page):
        if what == "goto":
            page.emit("request", fakes.Request(url=SEED_URL))

    fake = fake_playwright(fakes.Browser([fakes.Context(fakes.WaitingPage, hook=fire)]))
    stub_readiness(service, True)
    swallowing_exit(fake)

    def close(browser):
        raise OSError("close failed")

    service._close_new_chrome = close
    assert service.capture_seed_request(asin="a", country="c", page_url="p", cdp_url="u", timeout_seconds=1) is None
    assert fake.exits == [OSError]
