import os
import shutil
import sys
import types

import httpx
import pytest

from merxly.amazon_rufus.services import browser
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of

SERVICE = browser.BrowserAttachService
# Login detection, deadlines and the two capturing operations have their own robustness tests.
CAPTURE = {"watch_login_and_capture_seed_request", "capture_seed_request", "_extract_tab_id", "_remaining_ms",
           "_wait_page_or_sleep", "_is_marketplace_logged_in", "_has_marketplace_login_cookie",
           "_read_account_nav_text", "_looks_like_signed_out_text"}
CALLABLES = callables_of(browser, instances={SERVICE: SERVICE},
                         skip=lambda name, obj: name.rsplit(".", 1)[-1] in CAPTURE)


class RacingClock:
    """Each reading is far later than the one before: any wait window, however
    large, ends after one probe, and nothing sleeps for real."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        self.now = self.now * 2 + 1e150
        return self.now

    def sleep(self, seconds):
        pass


@pytest.fixture
def sandbox(monkeypatch, tmp_path):
    """A throwaway home, a clock that never waits, and no Playwright."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(browser, "time", RacingClock())
    monkeypatch.setitem(sys.modules, "playwright.sync_api", None)


def test_every_callable_is_covered():
    mine = {"__init__", "open_marketplace_for_login", "capture_storage_state", "_ensure_cdp_ready",
            "_close_new_chrome", "clear_owned_profile", "_start_new_chrome", "_resolve_chrome_path",
            "_is_cdp_available", "_wait_for_cdp", "_resolve_cdp_port"}
    assert {"BrowserAttachService"} | {f"BrowserAttachService.{n}" for n in mine} \
        | {f"BrowserAttachService().{n}" for n in mine} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(sandbox, name):
    # Process starts and outside connections are refused by the harness's guard.
    assert_only_python_errors(CALLABLES[name])


# -- repeated calls: lean stand-ins that keep nothing between calls ---------------------

class Page:
    def goto(self, url, wait_until, timeout):
        pass

    def bring_to_front(self):
        pass


class Context:
    pages = ()

    def new_page(self):
        return Page()

    def storage_state(self):
        return {"cookies": []}


class Browser:
    def __init__(self, contexts):
        self.contexts = contexts

    def new_context(self):
        return Context()


class Manager:
    def __init__(self, refuse, swallow=False):
        self.refuse, self.swallow = refuse, swallow

    def __enter__(self):
        refuse = self.refuse

        def connect_over_cdp(url):
            if refuse:
                raise ConnectionRefusedError(url)
            return Browser([Context()] if len(url) % 2 else [])

        return types.SimpleNamespace(chromium=types.SimpleNamespace(connect_over_cdp=connect_over_cdp))

    def __exit__(self, *exc):
        return self.swallow


class Session:
    def __init__(self, fail):
        self.fail = fail

    def send(self, method):
        if self.fail:
            raise RuntimeError(method)


class Closable:
    def __init__(self, fail):
        self.fail = fail

    def new_browser_cdp_session(self):
        return Session(self.fail)

    def close(self):
        pass


class Clock:
    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


def test_repeated_calls_do_not_leak(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(browser, "time", Clock())
    answers = {"ok": types.SimpleNamespace(status_code=204), "busy": types.SimpleNamespace(status_code=503)}

    def get(url, timeout):
        if "down" in url:
            raise httpx.ConnectError("refused")
        return answers["busy" if "busy" in url else "ok"]

    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=get, HTTPError=httpx.HTTPError))
    monkeypatch.setattr(browser, "subprocess", types.SimpleNamespace(
        DEVNULL=-3, Popen=lambda argv, stdout, stderr, env: None))
    module = types.ModuleType("playwright.sync_api")
    module.sync_playwright = lambda: Manager(refuse=False)
    refusing = types.ModuleType("playwright.sync_api")
    refusing.sync_playwright = lambda: Manager(refuse=True)
    swallowing = types.ModuleType("playwright.sync_api")
    swallowing.sync_playwright = lambda: Manager(refuse=True, swallow=True)
    monkeypatch.setitem(sys.modules, "playwright.sync_api", module)
    # The executable search finds "msedge" on every other call; deletions fail on request.
    searches = iter(range(10**9))
    tools = types.SimpleNamespace(which=lambda name: "/x/msedge" if name == "msedge" and next(searches) % 2 else None,
                                  rmtree=shutil.rmtree)
    broken_tools = types.SimpleNamespace(which=tools.which, rmtree=lambda path: os.rmdir("/nonexistent/x"))
    monkeypatch.setattr(browser, "shutil", tools)
    monkeypatch.chdir(tmp_path)
    for var in ("ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"):
        monkeypatch.delenv(var, raising=False)

    exe = tmp_path / "chrome"
    exe.write_text("")
    (tmp_path / "outside").mkdir()
    (tmp_path / ".merxly" / "chrome-profiles").mkdir(parents=True)
    (tmp_path / ".merxly" / "chrome-profiles" / "amazon-rufus-9333").symlink_to(tmp_path / "outside")
    (tmp_path / ".merxly" / "chrome-profiles" / "amazon-rufus-7").write_text("not a folder")

    svc = SERVICE()
    up, down, busy = "http://127.0.0.1:1", "http://down:2/", "http://busy:3"
    path, missing = str(exe), str(tmp_path / "missing")
    good, failing = Closable(False), Closable(True)
    modules = sys.modules

    def quietly(fn, *args, **kwargs):
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError, browser.ChromeCdpUnavailableError):
            pass

    def calls():
        svc._resolve_cdp_port(up)
        quietly(svc._resolve_cdp_port, "http://h:99999")
        quietly(svc._resolve_cdp_port, None)
        svc._resolve_chrome_path(path)
        quietly(svc._resolve_chrome_path, missing)
        svc._is_cdp_available(up)
        svc._is_cdp_available(down)
        svc._wait_for_cdp(up, timeout_seconds=3)
        quietly(svc._wait_for_cdp, down, timeout_seconds=0)
        quietly(svc._wait_for_cdp, busy, timeout_seconds=0)
        svc._ensure_cdp_ready(cdp_url=up, timeout_seconds=1, chrome_path=path, launch_if_needed=True,
                              new_chrome=True)
        svc._start_new_chrome(cdp_url=up, chrome_path=path)
        svc._close_new_chrome(good)
        svc._close_new_chrome(failing)
        svc._close_new_chrome(None)
        svc.clear_owned_profile()
        quietly(svc.clear_owned_profile, cdp_url="http://127.0.0.1:9333")
        quietly(svc.clear_owned_profile, cdp_url="http://127.0.0.1:7")
        quietly(svc._resolve_chrome_path, None)
        vars(browser)["shutil"] = broken_tools
        quietly(svc.clear_owned_profile, cdp_url=up)
        vars(browser)["shutil"] = tools
        assert svc.clear_owned_profile(cdp_url=up) is True
        svc.open_marketplace_for_login(marketplace_url=path, cdp_url=up, timeout_seconds=2.5)
        svc.capture_storage_state(marketplace_url=path, cdp_url=up + "/", launch_if_needed="x")
        quietly(svc.open_marketplace_for_login, marketplace_url=path, cdp_url=up, timeout_seconds="1")
        modules["playwright.sync_api"] = refusing
        quietly(svc.capture_storage_state, marketplace_url=path, cdp_url=up)
        modules["playwright.sync_api"] = swallowing
        svc.capture_storage_state(marketplace_url=path, cdp_url=up)
        modules["playwright.sync_api"] = None
        quietly(svc.open_marketplace_for_login, marketplace_url=path, cdp_url=up)
        modules["playwright.sync_api"] = module

    calls()  # once outside the leak check, which swallows errors: every step must get through
    assert_no_leak(calls, svc, up, down, busy, path, missing, good, failing, module, n=100_000 // 32)
    assert svc.current_page is not None
