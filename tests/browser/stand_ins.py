"""Stand-ins for the browser service tests: a clock, a recording service, a Playwright."""
import types

from merxly.amazon_rufus.services import browser
from tests.support.httpserver import Response


class FakeClock:
    """Stand-in for the module's ``time``: ``sleep`` advances ``monotonic``."""

    def __init__(self, start=1000.0):
        self.now = start
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


def version_answer():
    return Response.json({"Browser": "stand-in"})


def ready_service(calls=None):
    """A service whose readiness step is replaced on the instance: it records
    its keywords and reports that nothing was started."""
    svc = browser.BrowserAttachService()
    calls = [] if calls is None else calls

    def ensure(**kw):
        calls.append(kw)
        return False

    svc._ensure_cdp_ready = ensure
    svc.ready_calls = calls
    return svc


# -- a stand-in Playwright, for argument plumbing and stand-in objects ----------

class Recorder:
    def __init__(self, log, name):
        self._log, self._name = log, name

    def record(self, method, *args, **kwargs):
        self._log.append((self._name, method, args, kwargs))


class FakePage(Recorder):
    def goto(self, *args, **kwargs):
        self.record("goto", *args, **kwargs)

    def bring_to_front(self):
        self.record("bring_to_front")


class FakeContext(Recorder):
    def __init__(self, log, name, pages=(), state=None, state_error=None):
        super().__init__(log, name)
        self.pages = list(pages)
        self.state = {} if state is None else state
        self.state_error = state_error
        self.made = 0

    def new_page(self):
        self.record("new_page")
        self.made += 1
        page = FakePage(self._log, f"{self._name}.new{self.made}")
        if isinstance(self.pages, list):
            self.pages.append(page)
        return page

    def storage_state(self):
        self.record("storage_state")
        if self.state_error is not None:
            raise self.state_error
        return self.state


class FakeBrowser(Recorder):
    def __init__(self, log, contexts=None):
        super().__init__(log, "browser")
        self.contexts = [FakeContext(log, "ctx0")] if contexts is None else contexts

    def new_context(self):
        self.record("new_context")
        ctx = FakeContext(self._log, "made")
        self.contexts.append(ctx)
        return ctx


class FakePlaywright:
    """``sync_playwright`` of a stand-in ``playwright.sync_api`` module."""

    def __init__(self):
        self.log = []
        self.browser = FakeBrowser(self.log)
        self.connect_error = None
        self.exit_result = None
        self.exits = []
        outer = self

        class Chromium:
            def connect_over_cdp(self, *args, **kwargs):
                outer.log.append(("chromium", "connect_over_cdp", args, kwargs))
                if outer.connect_error is not None:
                    raise outer.connect_error
                return outer.browser

        class Manager:
            def __enter__(self):
                outer.log.append(("manager", "enter", (), {}))
                return types.SimpleNamespace(chromium=Chromium())

            def __exit__(self, *exc):
                outer.exits.append(exc)
                return outer.exit_result

        self.manager_class = Manager

    def sync_playwright(self):
        return self.manager_class()

    def calls(self, name=None):
        return [(who, what, args, kw) for who, what, args, kw in self.log if name in (None, what)]
