"""Argument rules of the capture methods: refusals come before any step runs."""

import pathlib

import pytest

from .conftest import stub_readiness


class StrSub(str):
    pass


class ListSub(list):
    pass


class Boom(Exception):
    pass


class BadBool:
    def __bool__(self):
        raise Boom("truth")


CAPTURE = dict(asin="B0X", country="us", page_url="https://a/dp/B0X", cdp_url="http://127.0.0.1:9", timeout_seconds=1)
WATCH = dict(CAPTURE, marketplace_url="https://a/ap/signin")
Q = "BrowserAttachService."


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


CASES = [
    ("capture_seed_request", ("B0X",), CAPTURE, TypeError,
     Q + r"capture_seed_request\(\) takes 1 positional argument but 2 positional arguments \(and 5 keyword-only"),
    ("capture_seed_request", (), without(CAPTURE, "page_url"), TypeError,
     Q + r"capture_seed_request\(\) missing 1 required keyword-only argument: 'page_url'"),
    ("capture_seed_request", (), dict(CAPTURE, marketplace_url="x"), TypeError, "unexpected keyword argument"),
    ("capture_seed_request", (), dict(CAPTURE, asin=StrSub("B0X")), TypeError,
     r"Argument 'asin' has incorrect type \(expected str, got StrSub\)"),
    ("capture_seed_request", (), dict(CAPTURE, timeout_seconds="30"), TypeError, "'timeout_seconds'"),
    ("capture_seed_request", (), dict(CAPTURE, chrome_path=pathlib.Path("/c")), TypeError,
     r"'chrome_path' has incorrect type \(expected str or None"),
    ("capture_seed_request", (), dict(CAPTURE, keep_chrome_open=BadBool()), Boom, "truth"),
    ("watch_login_and_capture_seed_request", (), without(WATCH, "timeout_seconds"), TypeError,
     "missing 1 required keyword-only argument: 'timeout_seconds'"),
    ("watch_login_and_capture_seed_request", (), dict(WATCH, cdp_url=None), TypeError, "'cdp_url'"),
    ("watch_login_and_capture_seed_request", (), dict(WATCH, marketplace_url=b"x"), TypeError, "'marketplace_url'"),
    ("watch_login_and_capture_seed_request", (), dict(WATCH, timeout_seconds=None), TypeError, "'timeout_seconds'"),
    ("watch_login_and_capture_seed_request", (), dict(WATCH, close_browser=BadBool()), Boom, "truth"),
    ("_is_marketplace_logged_in", (None, [], "u"), {}, TypeError, "takes 1 positional argument"),
    ("_is_marketplace_logged_in", (), dict(context=None, pages=(), marketplace_url="u"), TypeError, "'pages'"),
    ("_is_marketplace_logged_in", (), dict(context=None, pages=ListSub(), marketplace_url="u"), TypeError,
     "'pages'"),
    ("_is_marketplace_logged_in", (), dict(context=None, pages=[]), TypeError, "'marketplace_url'"),
    ("_has_marketplace_login_cookie", (None, None), {}, TypeError, "'marketplace_url'"),
    ("_has_marketplace_login_cookie", (None,), {}, TypeError, "missing 1 required positional argument"),
    ("_read_account_nav_text", (), {}, TypeError, Q + r"_read_account_nav_text\(\) missing 1 required positional"),
    ("_read_account_nav_text", (None, None), {}, TypeError, "takes 2 positional arguments but 3 were given"),
    ("_looks_like_signed_out_text", (StrSub("sign in"),), {}, TypeError, "'text'"),
    ("_looks_like_signed_out_text", (), {"text": "x", "page": 1}, TypeError, "unexpected keyword argument 'page'"),
    ("_extract_tab_id", (None, "{}"), {}, TypeError, "'request_url'"),
    ("_extract_tab_id", ("u",), {"request_url": "u", "request_body": ""}, TypeError, "multiple values"),
    ("_remaining_ms", ("1",), {}, TypeError, r"'deadline_at' has incorrect type \(expected float"),
    ("_remaining_ms", (1j,), {}, TypeError, "'deadline_at'"),
    ("_wait_page_or_sleep", (None, "1"), {}, TypeError, r"'timeout_ms' has incorrect type \(expected int, got str"),
    ("_wait_page_or_sleep", (None,), {}, TypeError, "missing 1 required positional argument: 'timeout_ms'"),
]


@pytest.mark.parametrize("method, args, kwargs, error, message", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_refused_arguments(service, method, args, kwargs, error, message):
    readiness = stub_readiness(service, False)
    service.current_page = "untouched"
    with pytest.raises(error, match=message):
        getattr(service, method)(*args, **kwargs)
    assert readiness == [] and service.current_page == "untouched"


def test_method_signatures_and_docstrings(service):
    import inspect

    cls = type(service)
    assert str(inspect.signature(cls._is_marketplace_logged_in)) == \
        "(self, *, context: 'Any', pages: 'list[Any]', marketplace_url: 'str') -> 'bool'"
    assert str(inspect.signature(cls._wait_page_or_sleep)) == "(self, page: 'Any', timeout_ms: 'int') -> 'None'"
    assert cls.capture_seed_request.__kwdefaults__ == {
        "new_chrome": False, "keep_chrome_open": False, "chrome_path": None, "launch_if_needed": False,
        "on_captured": None}
    assert cls.watch_login_and_capture_seed_request.__kwdefaults__ == {
        "chrome_path": None, "launch_if_needed": True, "close_browser": False}
    assert cls._remaining_ms.__doc__ == "计算距离截止时间剩余的毫秒数。"
    assert cls.capture_seed_request.__annotations__["on_captured"] == \
        "Callable[[Any, SeedRequestRecord], bool | None] | None"
