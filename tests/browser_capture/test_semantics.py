"""Python's semantics where the methods' Python has them: the `except` class of
the tab id evaluated while the decode error is handled, isinstance(x, dict)
for storage states and cookies, walks by index, and parameters whose defaults a
caller replaced taken as Python takes them."""

import types
from unittest import mock

import pytest

import merxly.amazon_rufus.services.browser as browser_module


SERVICE = browser_module.BrowserAttachService
NOT_A_CLASS = "catching classes that do not inherit from BaseException is not allowed"


class DecodeFailure(ValueError):
    pass


def failing_loads(text):
    raise DecodeFailure(text)


@pytest.mark.parametrize("stand_in, error, message", [
    (types.SimpleNamespace(loads=failing_loads), AttributeError, "JSONDecodeError"),
    (types.SimpleNamespace(loads=failing_loads, JSONDecodeError="x"), TypeError, NOT_A_CLASS),
    (types.SimpleNamespace(loads=failing_loads, JSONDecodeError=(DecodeFailure, 1)), TypeError, NOT_A_CLASS),
])
def test_the_decode_error_class_is_evaluated_while_the_error_is_handled(service, monkeypatch, stand_in, error,
                                                                         message):
    monkeypatch.setattr(browser_module, "json", stand_in)
    with pytest.raises(error, match=message) as info:
        service._extract_tab_id("https://a/s", "{")
    assert type(info.value.__context__) is DecodeFailure


class Mapping:
    """Claims to be a dict through ``__class__``, as mock proxies do, and reads as one."""

    def __init__(self, **data):
        self.data = data

    @property
    def __class__(self):
        return dict

    def get(self, key, default=None):
        return self.data.get(key, default)


class ByIndex(list):
    """A list whose items read by index differ from those it iterates."""

    def __getitem__(self, i):
        return {"name": "at-main", "domain": "a.b.c"}


class TupleByIndex(tuple):
    def __getitem__(self, i):
        return {"name": "at-main", "domain": "a.b.c"}


LOGIN = {"name": "at-main", "domain": "a.b.c"}


@pytest.mark.parametrize("state, signed_in", [
    (Mapping(cookies=[LOGIN]), True),
    ({"cookies": [Mapping(**LOGIN)]}, True),
    (Mapping(cookies=(Mapping(**LOGIN),)), True),
    ({"cookies": ByIndex([{"name": "other"}])}, True),
    ({"cookies": TupleByIndex([{"name": "other"}])}, True),
    ({"cookies": iter([LOGIN])}, True),
    (mock.MagicMock(spec=list), False),
])
def test_states_and_cookies_are_read_as_isinstance_and_by_index_see_them(service, state, signed_in):
    context = types.SimpleNamespace(storage_state=lambda: state)
    assert service._has_marketplace_login_cookie(context, "https://a.b.c/") is signed_in


class Page:
    def __init__(self, text):
        self.text = text

    def evaluate(self, script):
        return self.text


class Pages(list):
    def __getitem__(self, i):
        return Page("Hello, Tester")


NO_COOKIE = types.SimpleNamespace(storage_state=lambda: {})


@pytest.mark.parametrize("pages, outcome", [
    ((Page("Sign in"), Page("Hello, Tester")), True),
    (Pages([Page("Sign in")]), True),
    ((), False),
    (5, TypeError("has no len")),
])
def test_a_replaced_default_of_the_page_list_is_walked_by_index(service, monkeypatch, pages, outcome):
    monkeypatch.setattr(SERVICE._is_marketplace_logged_in, "__kwdefaults__", {"pages": pages})
    decide = lambda: service._is_marketplace_logged_in(context=NO_COOKIE, marketplace_url="https://a/")  # noqa
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=str(outcome)):
            decide()
    else:
        assert decide() is outcome


class Url(str):
    def split(self, sep, maxsplit=-1):
        return ["", "from split&x"]


@pytest.mark.parametrize("defaults, outcome", [
    ((Url("https://a/s?tabId=1"), "{}"), "from split"),
    ((Url("https://a/s"), '{"tabId": 7}'), "7"),
    ((5, "{}"), TypeError("argument of type 'int' is not iterable")),
    (("https://a/s", 5), TypeError("the JSON object must be str")),
])
def test_replaced_defaults_of_the_tab_id_are_taken_as_python_takes_them(service, monkeypatch, defaults, outcome):
    monkeypatch.setattr(SERVICE._extract_tab_id, "__defaults__", defaults)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=str(outcome)):
            service._extract_tab_id()
    else:
        assert service._extract_tab_id() == outcome
