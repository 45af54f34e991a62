import sys
import types

import pytest

from merxly.amazon_rufus.services import browser
from tests.browser.stand_ins import FakeClock, FakePlaywright, version_answer


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(browser, "time", c)
    return c


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A temporary home folder (Path.home() reads HOME)."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def cdp_endpoint(http_server):
    """A loopback server that answers the DevTools version probe with 200."""
    http_server.route("GET", "/json/version", lambda req: version_answer())
    return http_server


@pytest.fixture
def fake_playwright(monkeypatch):
    fake = FakePlaywright()
    module = types.ModuleType("playwright.sync_api")
    module.sync_playwright = fake.sync_playwright
    package = types.ModuleType("playwright")
    package.__path__ = []
    package.sync_api = module
    monkeypatch.setitem(sys.modules, "playwright", package)
    monkeypatch.setitem(sys.modules, "playwright.sync_api", module)
    return fake
