"""Lookups and calls happen in the order the operations' Python makes them."""

from merxly.amazon_rufus.services.browser import BrowserAttachService

from . import fakes
from .conftest import stub_readiness

SEED = "https://www.amazon.com/rufus/cl/streaming"


class Tracing(BrowserAttachService):
    """Logs each lookup of a private helper on the instance."""

    def __getattribute__(self, name):
        if name.startswith("_") and not name.startswith("__"):
            object.__getattribute__(self, "log").append(("lookup", name))
        return super().__getattribute__(name)


class TracedRequest:
    def __init__(self, log):
        self.log = log
        self.post_data = "{}"

    @property
    def url(self):
        self.log.append(("url",))
        return SEED


class TracedPage(fakes.Page):
    @property
    def goto(self):
        self.context.log.append(("lookup goto",))
        return super().goto


class TracedContext(fakes.Context):
    @property
    def pages(self):
        self.log.append(("pages",))
        return self._pages

    @pages.setter
    def pages(self, value):
        self._pages = value


def test_the_watch_looks_up_each_helper_before_computing_its_arguments(fake_playwright, clock):
    log = []
    service = Tracing()
    service.log = log
    context = TracedContext(TracedPage)
    context.log = log
    fake_playwright(fakes.Browser([context]))
    stub_readiness(service, False)
    del log[:]

    def deliver(n):
        context.opened[0].emit("request", TracedRequest(log))

    clock.on_sleep = deliver
    result = service.watch_login_and_capture_seed_request(
        asin="a", country="b", marketplace_url="https://www.amazon.com/", page_url="https://www.amazon.com/dp/B0A", cdp_url="u", timeout_seconds=3)
    assert result["seed_request"].request_url == SEED
    interesting = [e for e in log if e[0] in ("lookup", "url", "pages", "lookup goto")]
    # The sign-in tab: goto is looked up before its time-out is computed.
    start = interesting.index(("lookup goto",))
    assert interesting[start + 1] == ("lookup", "_remaining_ms")
    # A cycle: pages listed for registration, then the login check looked up
    # before its fresh list of pages is read; the wait before its slice.
    cycle = interesting[interesting.index(("lookup", "_is_marketplace_logged_in")) - 1:]
    assert cycle[:4] == [("pages",), ("lookup", "_is_marketplace_logged_in"), ("pages",),
                         ("lookup", "_has_marketplace_login_cookie")]
    wait = cycle.index(("lookup", "_wait_page_or_sleep"))
    assert cycle[wait + 1] == ("lookup", "_remaining_ms")
    # The listener: the URL read twice, then the tab-id helper looked up before
    # the third read that is its argument.
    listener = interesting[interesting.index(("url",)):]
    assert listener[:4] == [("url",), ("url",), ("lookup", "_extract_tab_id"), ("url",)]
