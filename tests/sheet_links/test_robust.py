import httpx
import pytest

import merxly.asin_data.services.sheet_links as sl
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of, only_python_errors

ANSWER = {"code": 0, "data": {"items": [{"asin": "B01", "site": "US", "url": " https://f/1 "},
                                        {"ASIN": "b02", "country": "us", "file": {"fileUrl": "https://f/2"}}]}}
RESPONSE = httpx.Response(200, json=ANSWER)


class StandInAuth:
    def build_request_auth(self, alias):
        return {"Authorization": "Bearer t"}, {}


def offline_get(url, **kwargs):
    return RESPONSE


def client():
    return sl.AsinReportFileClient(auth_client=StandInAuth(), http_get=offline_get, ops_url="http://ops.test/api")


# The record's dunder methods are the ones dataclasses writes in Python; the class call covers them.
CALLABLES = callables_of(sl, skip=lambda name, obj: name.startswith("AsinReportFile.__"), instances={
    sl.AsinReportFileClient: client,
    sl.AsinReportFileHttpError: lambda: sl.AsinReportFileHttpError(500, "m"),
    sl.AsinReportFileBusinessError: lambda: sl.AsinReportFileBusinessError("E", "m"),
    sl.AsinReportFileNotFoundError: lambda: sl.AsinReportFileNotFoundError(asin="a", site="s"),
})


def test_every_callable_is_covered():
    assert {"_select_record", "_sheet_links_base_url", "_extract_report_url", "AsinReportFileClient",
            "AsinReportFileClient().fetch", "AsinReportFileClient()._resolve_endpoint", "AsinReportFile",
            "AsinReportFileHttpError.__init__", "AsinReportFileHttpError().to_dict",
            "AsinReportFileBusinessError().to_dict", "AsinReportFileNotFoundError().to_dict"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(monkeypatch, name):
    # A client built with arbitrary arguments must not reach the network either.
    monkeypatch.setattr(sl, "AuthClient", StandInAuth)
    monkeypatch.setattr(httpx, "get", offline_get)
    assert_only_python_errors(CALLABLES[name])


def test_arbitrary_answers_give_python_errors(monkeypatch):
    from hypothesis import given, settings
    from tests.support.robust import arbitrary

    @settings(settings.default)
    @given(arbitrary, arbitrary)
    def check(data, record):
        monkeypatch.setattr(sl, "parse_remote_response", lambda *a, **k: {"data": data})
        with only_python_errors():
            client().fetch(asin="b01", site="us")
            sl._extract_report_url({"file": record, "report": {"data": record}})

    check()


def test_repeated_calls_do_not_leak():
    c = client()
    asin, site, bad = "b02 ", "us", type("S", (str,), {})("x")
    nested = {"file": {"report": {"data": {"url": "https://f/deep"}}}}
    rows = ANSWER["data"]["items"]

    def calls():
        c.fetch(asin=asin, site=site)
        sl._select_record(rows, asin="B02", site="US")
        sl._extract_report_url(nested)
        sl._sheet_links_base_url("http://h/api//")
        sl.AsinReportFileNotFoundError(asin=asin, site=site).to_dict()
        sl.AsinReportFileHttpError(404.0, "m").to_dict()
        for bad_call in (lambda: c.fetch(asin=bad, site=site), lambda: c.fetch(asin, site),
                         lambda: sl._select_record(rows, asin=None, site=site),
                         lambda: sl.AsinReportFileHttpError("404", "m"),
                         lambda: sl.AsinReportFileClient(ops_url=5),
                         lambda: sl._sheet_links_base_url(None)):
            try:
                bad_call()
            except TypeError:
                pass

    assert_no_leak(calls, c, asin, site, bad, nested, rows, RESPONSE, n=100_000 // 12)


def _endpoint_stripped_by_its_own_client(c):
    c.endpoint = type("Endpoint", (), {})()
    c.endpoint.strip = c._resolve_endpoint
    return c._resolve_endpoint


def _to_dict_reached_again_through_the_mro(c):
    class Again(sl.RemoteError):
        to_dict = sl.AsinReportFileHttpError.to_dict

    class Error(sl.AsinReportFileHttpError, Again):
        pass

    return Error(500, "m").to_dict


@pytest.mark.parametrize("make", [_endpoint_stripped_by_its_own_client, _to_dict_reached_again_through_the_mro])
def test_rebound_cycles_end_in_recursion_error(make):
    # A cycle made only of this module's functions has no Python frame in it.
    with pytest.raises(RecursionError):
        make(client())()
