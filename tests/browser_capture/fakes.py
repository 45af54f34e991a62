"""Stand-ins for the Playwright objects the capture drives, for the fallbacks
the service defines (pages without ``evaluate`` or ``wait_for_timeout``,
contexts without ``on`` or ``pages``) and for the deadline rules under a
replaced clock. The main paths run against a real Chromium elsewhere."""

from __future__ import annotations

import types


class Request:
    """A request event's object: only the attributes given exist."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Page:
    """A tab without ``wait_for_timeout``: the service sleeps instead."""

    def __init__(self, context, number):
        self.context = context
        self.number = number
        self.url = ""
        self.listeners = {}
        self.errors = []  # what the listeners raised; Playwright would raise it from its next call

    def __repr__(self):
        return f"<page {self.number}>"

    def on(self, event, handler):
        self.listeners.setdefault(event, []).append(handler)

    def emit(self, event, arg):
        for handler in list(self.listeners.get(event, ())):
            try:
                handler(arg)
            except Exception as exc:  # noqa: BLE001
                self.errors.append(exc)

    def goto(self, url, **kwargs):
        self.context.log.append(("goto", self.number, url, kwargs))
        self.url = url
        self.context.hook("goto", self)

    def bring_to_front(self):
        self.context.log.append(("front", self.number))


class WaitingPage(Page):
    def wait_for_timeout(self, ms):
        self.context.log.append(("wait", self.number, ms))
        self.context.hook("wait", self)


class BareContext:
    """A context with neither ``pages`` nor ``on``."""

    def __init__(self, page_class=Page, storage_state=None, hook=None):
        self.page_class = page_class
        self.opened = []
        self.log = []
        self.state = {"cookies": []} if storage_state is None else storage_state
        self._hook = hook

    def hook(self, what, page):
        if self._hook:
            self._hook(what, page)

    def new_page(self):
        page = self.page_class(self, len(self.opened))
        self.opened.append(page)
        self.log.append(("new_page", page.number))
        return page

    def storage_state(self):
        return self.state


class Context(BareContext):
    """A context that lists its pages and reports new ones through ``on``."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pages = []
        self.page_handlers = []

    def on(self, event, handler):
        assert event == "page"
        self.page_handlers.append(handler)

    def new_page(self):
        page = super().new_page()
        self.add(page)
        return page

    def add(self, page):
        """A tab appears (opened by the service, the user or the site)."""
        self.pages.append(page)
        for handler in self.page_handlers:
            handler(page)


class Browser:
    def __init__(self, contexts=(), page_class=WaitingPage):
        self.contexts = list(contexts)
        self.page_class = page_class
        self.closed = []

    def new_context(self):
        context = Context(self.page_class)
        self.closed.append("new_context")
        return context

    def new_browser_cdp_session(self):
        browser = self

        class Session:
            def send(self, method):
                browser.closed.append(method)

        return Session()


class Playwright:
    """``playwright.sync_api`` with a ``sync_playwright`` that connects to ``browser``."""

    def __init__(self, browser):
        self.browser = browser
        self.connected = []
        self.exits = []
        self.module = types.ModuleType("playwright.sync_api")
        self.module.sync_playwright = self.sync_playwright

    def sync_playwright(self):
        fake = self

        class Manager:
            def __enter__(self):
                handle = types.SimpleNamespace(chromium=types.SimpleNamespace(connect_over_cdp=fake.connect))
                return handle

            def __exit__(self, *exc):
                fake.exits.append(exc[0])
                return False

        return Manager()

    def connect(self, cdp_url):
        self.connected.append(cdp_url)
        if isinstance(self.browser, BaseException):
            raise self.browser
        return self.browser


class Clock:
    """A replacement for the module's ``time``: the monotonic clock moves only
    when the service sleeps (or a test advances it)."""

    def __init__(self, start=1000.0, wall=1_700_000_000.1239):
        self.now = start
        self.wall = wall
        self.sleeps = []
        self.on_sleep = None

    def monotonic(self):
        return self.now

    def time(self):
        return self.wall

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        if self.on_sleep:
            self.on_sleep(len(self.sleeps))
