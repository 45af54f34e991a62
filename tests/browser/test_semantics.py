"""Python's semantics where the methods' Python has them: an `except` class
evaluated while the error is handled, isinstance for the storage state, and
values of rebound module names taken as Python takes them."""

import types
from unittest import mock

import httpx
import pytest

from merxly.amazon_rufus.domain.exceptions import ChromeCdpUnavailableError
from merxly.amazon_rufus.services import browser
from tests.browser.stand_ins import ready_service

SVC = browser.BrowserAttachService()
NOT_A_CLASS = "catching classes that do not inherit from BaseException is not allowed"


class ProbeError(Exception):
    pass


def refused(url, timeout):
    raise ProbeError(url)


PROBES = {
    "probe": lambda: SVC._is_cdp_available("http://h:1"),
    "wait": lambda: SVC._wait_for_cdp("http://h:1", timeout_seconds=1),
}


@pytest.mark.parametrize("op", sorted(PROBES))
@pytest.mark.parametrize("stand_in, error, message", [
    (types.SimpleNamespace(get=refused), AttributeError, "HTTPError"),
    (types.SimpleNamespace(get=refused, HTTPError=5), TypeError, NOT_A_CLASS),
    (types.SimpleNamespace(get=refused, HTTPError=(ProbeError, "x")), TypeError, NOT_A_CLASS),
], ids=["missing", "not a class", "tuple with a non-class"])
def test_the_except_class_is_evaluated_while_the_probe_error_is_handled(clock, monkeypatch, op, stand_in, error,
                                                                         message):
    monkeypatch.setattr(browser, "httpx", stand_in)
    with pytest.raises(error, match=message) as info:
        PROBES[op]()
    assert type(info.value.__context__) is ProbeError


@pytest.mark.parametrize("caught", [ProbeError, (KeyError, ProbeError)])
def test_the_except_class_of_the_module_s_httpx_is_caught(clock, monkeypatch, caught):
    monkeypatch.setattr(browser, "httpx", types.SimpleNamespace(get=refused, HTTPError=caught))
    assert SVC._is_cdp_available("http://h:1") is False
    with pytest.raises(ChromeCdpUnavailableError) as info:
        SVC._wait_for_cdp("http://h:1", timeout_seconds=1)
    assert type(info.value.__cause__) is ProbeError


def test_a_storage_state_that_passes_isinstance_dict_is_handed_back(fake_playwright):
    state = mock.MagicMock(spec=dict)
    fake_playwright.browser.contexts[0].state = state
    assert ready_service().capture_storage_state(marketplace_url="M", cdp_url="U") is state


class Processes:
    DEVNULL = -3

    def __init__(self):
        self.envs = []

    def Popen(self, argv, stdout, stderr, env):
        self.envs.append(env)


@pytest.mark.parametrize("items, expected", [
    ([("K", "v"), ["L", "w"], "MX", ("MERXLY_T", "s"), ("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "k")],
     {"K": "v", "L": "w", "M": "X"}),
    ([("K", "v", "extra")], ValueError("too many values to unpack")),
    ([("K",)], ValueError("not enough values to unpack")),
    ([5], TypeError("cannot unpack non-iterable int object")),
    ([(5, "v")], AttributeError("startswith")),
])
def test_the_environment_of_a_rebound_os_is_read_as_python_reads_it(home, tmp_path, monkeypatch, items, expected):
    processes = Processes()
    monkeypatch.setattr(browser, "subprocess", processes)
    monkeypatch.setattr(browser, "os", types.SimpleNamespace(environ=types.SimpleNamespace(items=lambda: iter(items))))
    exe = tmp_path / "chrome"
    exe.write_text("")
    start = lambda: SVC._start_new_chrome(cdp_url="http://127.0.0.1:9", chrome_path=str(exe))  # noqa: E731
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            start()
        assert processes.envs == []
    else:
        start()
        assert processes.envs == [expected]
