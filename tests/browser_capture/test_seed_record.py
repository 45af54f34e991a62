"""Seed request recognition: the listener of both operations and the tab id."""

import inspect

import pytest

import merxly.amazon_rufus.services.browser as browser_module

from . import fakes
from .conftest import stub_readiness

SEED = "https://www.amazon.de/rufus/cl/streaming?x=1"


@pytest.mark.parametrize("url, body, expected", [
    ("https://a/rufus/cl/streaming?tabId=42&x=1", '{"tabId": "9"}', "42"),
    ("https://a/s?tabId=", "{}", ""),
    ("https://a/s?tabId=&x=1", '{"tabId": "9"}', ""),
    ("https://a/s?tabId=42", "", "42"),
    ("https://a/s?tabId=42#top", "", "42#top"),
    ("https://a/s?tabId=%2F1&tabId=2", "", "%2F1"),
    ("https://a/s?tabid=5", '{"tabId": "9"}', "9"),
    ("https://a/s", "{}", ""),
    ("https://a/s", '{"tabId": "", "tab_id": "7"}', "7"),
    ("https://a/s", '{"tabId": 42}', "42"),
    ("https://a/s", '{"tabId": 4.5}', "4.5"),
    ("https://a/s", '{"tabId": true}', "True"),
    ("https://a/s", '{"tabId": 0, "tab_id": 0}', ""),
    ("https://a/s", '{"tabId": null, "tab_id": [1]}', "[1]"),
    ("https://a/s", "not json", ""),
    ("https://a/s", "", ""),
])
def test_tab_id_from_the_url_else_the_body(service, url, body, expected):
    result = service._extract_tab_id(url, body)
    assert result == expected and type(result) is str


@pytest.mark.parametrize("body", ["[1, 2]", '"text"', "3", "true", "null"])
def test_tab_id_of_a_json_body_that_is_no_object_raises(service, body):
    with pytest.raises(AttributeError, match="has no attribute 'get'"):
        service._extract_tab_id("https://a/s", body)


def test_tab_id_decodes_through_the_module_s_json(service, monkeypatch):
    import json
    import types

    class OwnDecodeError(ValueError):
        pass

    def loads(text):
        raise {"decode": OwnDecodeError, "value": ValueError, "json": json.JSONDecodeError("x", "", 0)}[text]

    monkeypatch.setattr(browser_module, "json", types.SimpleNamespace(loads=loads, JSONDecodeError=OwnDecodeError))
    assert service._extract_tab_id("https://a/s", "decode") == ""
    # Only the decode error the module's json names is caught.
    with pytest.raises(ValueError):
        service._extract_tab_id("https://a/s", "value")
    with pytest.raises(json.JSONDecodeError):
        service._extract_tab_id("https://a/s", "json")


def capture_with(service, fake_playwright, requests, page_url_seen=None, **kwargs):
    """Run the product-page capture on stand-ins whose navigation fires ``requests``."""

    def hook(what, page):
        if what == "goto":
            if page_url_seen is not None:
                page.url = page_url_seen
            for request in requests:
                page.emit("request", request)

    context = fakes.Context(fakes.WaitingPage, hook=hook)
    fake_playwright(fakes.Browser([context]))
    stub_readiness(service, False)
    args = dict(asin=" b0abc ", country=" de ", page_url="https://www.amazon.de/dp/B0ABC",
                cdp_url="http://127.0.0.1:9", timeout_seconds=3)
    args.update(kwargs)
    seed = service.capture_seed_request(**args)
    return seed, context.opened[0]


def test_requests_that_are_no_seed_requests_are_passed_over(service, fake_playwright):
    ignored = [fakes.Request(), fakes.Request(url=None), fakes.Request(url=""),
               fakes.Request(url="https://www.amazon.de/Rufus/cl/streaming", post_data="{}"),
               fakes.Request(url="https://www.amazon.de/rufus/cl/stream")]
    marker_in_fragment = fakes.Request(url="https://www.amazon.de/page#/rufus/cl/streaming")
    seed, page = capture_with(service, fake_playwright, ignored + [marker_in_fragment])
    assert seed.request_url == "https://www.amazon.de/page#/rufus/cl/streaming"
    assert page.errors == []


@pytest.mark.parametrize("url, admitted", [
    ("https://www.amazon.de/rufus/cl/streaming", True),
    ("https://x.amazon.de/rufus/cl/streaming?y=1", True),
    ("https://WWW.Amazon.DE:443/rufus/cl/streaming", True),
    ("https://www.amazon.de/beacon?next=/rufus/cl/streaming", True),
    ("http://elsewhere/beacon?next=/rufus/cl/streaming", False),
    ("https://amazon.de.evil.example/rufus/cl/streaming", False),
    ("https://evilamazon.de/rufus/cl/streaming", False),
    ("https://www.amazon.de@evil.example/rufus/cl/streaming", False),
    ("http://www.amazon.de/rufus/cl/streaming", False),
    ("https://www.amazon.de:8443/rufus/cl/streaming", False),
    ("https://www.amazon.de:99999/rufus/cl/streaming", False),
    ("https://www.amazon.com/rufus/cl/streaming", False),
    ("/rufus/cl/streaming", False),
])
def test_only_a_request_to_the_marketplace_of_the_page_is_a_seed_request(service, fake_playwright, url, admitted):
    requests = [fakes.Request(url=url)]
    if admitted:
        seed, page = capture_with(service, fake_playwright, requests)
        assert seed.request_url == url
    else:
        with pytest.raises(browser_module.SeedRequestNotCapturedError):
            capture_with(service, fake_playwright, requests)


def test_a_record_that_cannot_be_built_leaves_the_next_seed_request_to_be_recorded(service, fake_playwright):
    array_body = fakes.Request(url=SEED, post_data="[1, 2]", headers={"a": "1"})
    no_mapping = fakes.Request(url=SEED, post_data="{}", headers=5)
    not_json = fakes.Request(url=SEED, post_data="not json", headers=None)
    seed, page = capture_with(service, fake_playwright, [array_body, no_mapping, not_json])
    assert page.errors == []  # passed over, not raised into the page's dispatch
    assert (seed.request_body, seed.tab_id, seed.request_headers) == ("not json", "", {})


class Interrupt(BaseException):
    pass


class InterruptingRequest:
    url = SEED
    post_data = "{}"

    @property
    def headers(self):
        raise Interrupt


def test_what_is_no_exception_still_leaves_the_listener(service, fake_playwright):
    with pytest.raises(Interrupt):
        capture_with(service, fake_playwright, [InterruptingRequest()])


def test_record_fields_from_a_bare_seed_request(service, fake_playwright, clock):
    headers = {"Accept": "*/*", "x-amz": "1"}
    seed, page = capture_with(service, fake_playwright,
                              [fakes.Request(url=SEED + "&tabId=T9", headers=headers)], page_url_seen="")
    assert vars(seed) == {
        "request_url": SEED + "&tabId=T9", "request_headers": headers, "request_body": "{}",
        "page_url": "https://www.amazon.de/dp/B0ABC", "tab_id": "T9", "asin": "B0ABC", "country": "DE",
        # 1_700_000_000.1239 s: milliseconds truncated
        "captured_at": 1_700_000_000_123}
    assert seed.request_headers is not headers and type(seed.request_headers) is dict


@pytest.mark.parametrize("reported, expected", [
    (None, "https://www.amazon.de/dp/B0ABC"),
    ("about:blank", "about:blank"),
    ("https://www.amazon.de/dp/B0ABC?th=1", "https://www.amazon.de/dp/B0ABC?th=1"),
])
def test_record_page_url_is_the_tab_s_unless_it_reports_none(service, fake_playwright, reported, expected):
    seed, _ = capture_with(service, fake_playwright, [fakes.Request(url=SEED)], page_url_seen=reported)
    assert seed.page_url == expected


def test_only_the_first_seed_request_is_built(service, fake_playwright, monkeypatch):
    built = []

    def counting_record(**fields):
        built.append(fields)
        return browser_module.SeedRequestRecord.__wrapped__(**fields)

    counting_record.__wrapped__ = browser_module.SeedRequestRecord
    monkeypatch.setattr(browser_module, "SeedRequestRecord", counting_record)
    requests = [fakes.Request(url=SEED, post_data='{"n": 1}'), fakes.Request(url=SEED, post_data='{"n": 2}')]
    seed, _ = capture_with(service, fake_playwright, requests)
    assert [f["request_body"] for f in built] == ['{"n": 1}'] and seed.request_body == '{"n": 1}'
    assert list(built[0]) == ["request_url", "request_headers", "request_body", "page_url", "tab_id",
                              "asin", "country", "captured_at"]


def test_the_capture_listener_is_a_function_of_the_operation(service, fake_playwright):
    _, page = capture_with(service, fake_playwright, [fakes.Request(url=SEED)])
    [listener] = page.listeners["request"]
    assert listener.__name__ == "on_request"
    assert listener.__qualname__ == "BrowserAttachService.capture_seed_request.<locals>.on_request"
    assert listener.__module__ == "merxly.amazon_rufus.services.browser"
    assert listener.__annotations__ == {"request": "Any", "return": "None"}
    assert str(inspect.signature(listener)) == "(request: 'Any') -> 'None'"
    assert listener(request=fakes.Request(url=SEED)) is None
    with pytest.raises(TypeError):
        listener(fakes.Request(), fakes.Request())
