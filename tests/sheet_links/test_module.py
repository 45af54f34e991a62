"""Module surface: namespace, signatures, the coded error family and the result record."""
import dataclasses
import inspect
import pydoc

import httpx
import pytest

import merxly.asin_data.services.sheet_links as sl
import merxly.auth
from merxly.shared.exceptions import RemoteError
from merxly.shared.http import parse_remote_response


def test_module_namespace_in_order():
    names = [n for n in vars(sl) if not n.startswith("__")]
    assert names == [
        "dataclass", "Any", "Callable", "httpx", "AuthClient", "OPS_URL", "get_mcp_request_headers",
        "RemoteError", "parse_remote_response", "DEFAULT_SHEET_LINKS_ENDPOINT", "DEFAULT_TIMEOUT",
        "AsinReportFileError", "AsinReportFileHttpError", "AsinReportFileBusinessError",
        "AsinReportFileBadJsonError", "AsinReportFileNotFoundError", "AsinReportFile", "AsinReportFileClient",
        "_select_record", "_sheet_links_base_url", "_extract_report_url"]
    assert sl.__doc__ == "Client for ASIN report file lookup."
    assert sl.DEFAULT_SHEET_LINKS_ENDPOINT == "/dataMetrics/v1/asin-sheet-links"
    assert sl.DEFAULT_TIMEOUT == 20 and type(sl.DEFAULT_TIMEOUT) is int
    assert sl.httpx is httpx and sl.dataclass is dataclasses.dataclass
    assert (sl.AuthClient, sl.OPS_URL) == (merxly.auth.AuthClient, merxly.auth.OPS_URL)
    assert (sl.RemoteError, sl.parse_remote_response) == (RemoteError, parse_remote_response)


SIGNATURES = [
    (sl.AsinReportFileClient.__init__,
     "(self, *, auth_client: 'AuthClient | None' = None, endpoint: 'str' = '/dataMetrics/v1/asin-sheet-links', "
     "http_get: 'Callable[..., httpx.Response] | None' = None, ops_url: 'str | None' = None) -> 'None'"),
    (sl.AsinReportFileClient.fetch, "(self, *, asin: 'str', site: 'str') -> 'AsinReportFile'"),
    (sl.AsinReportFileClient._resolve_endpoint, "(self) -> 'str'"),
    (sl._select_record, "(data: 'Any', *, asin: 'str', site: 'str') -> 'Any'"),
    (sl._sheet_links_base_url, "(ops_url: 'str') -> 'str'"),
    (sl._extract_report_url, "(record: 'Any') -> 'str | None'"),
    (sl.AsinReportFileHttpError.__init__, "(self, status_code: 'int', message: 'str')"),
    (sl.AsinReportFileBusinessError.__init__, "(self, business_code: 'int | str', message: 'str')"),
    (sl.AsinReportFileNotFoundError.__init__, "(self, *, asin: 'str', site: 'str', message: 'str | None' = None)"),
    (sl.AsinReportFileHttpError.to_dict, "(self) -> 'dict'"),
    (sl.AsinReportFileNotFoundError.to_dict, "(self) -> 'dict'"),
    (sl.AsinReportFile,
     "(asin: 'str', site: 'str', url: 'str | None', record: 'dict[str, Any] | None', raw: 'dict[str, Any]') -> None"),
]


@pytest.mark.parametrize("fn, signature", SIGNATURES, ids=[s[1][:40] for s in SIGNATURES])
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature
    if not isinstance(fn, type):
        assert fn.__doc__ is None and fn.__module__ == sl.__name__


def test_function_metadata():
    init = sl.AsinReportFileClient.__init__
    assert init.__qualname__ == "AsinReportFileClient.__init__"
    assert list(init.__kwdefaults__.items()) == [
        ("auth_client", None), ("endpoint", "/dataMetrics/v1/asin-sheet-links"), ("http_get", None),
        ("ops_url", None)]
    assert init.__defaults__ is None
    assert sl._select_record.__annotations__ == {"data": "Any", "asin": "str", "site": "str", "return": "Any"}
    assert sl.AsinReportFileNotFoundError.to_dict.__qualname__ == "AsinReportFileNotFoundError.to_dict"
    text = pydoc.render_doc(sl.AsinReportFileClient, renderer=pydoc.plaintext)
    assert "fetch(self, *, asin: 'str', site: 'str') -> 'AsinReportFile'" in text


def test_classes():
    client = sl.AsinReportFileClient
    assert client.__bases__ == (object,) and client.__module__ == sl.__name__
    assert client.__doc__ == "Fetch latest ASIN report file URL from the ops data-metrics service."
    assert [k for k in vars(client) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "fetch", "_resolve_endpoint"]

    record = sl.AsinReportFile
    assert record.__bases__ == (object,)
    params = record.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, True)
    assert record.__annotations__ == {"asin": "str", "site": "str", "url": "str | None",
                                      "record": "dict[str, Any] | None", "raw": "dict[str, Any]"}
    assert record.__doc__.startswith("AsinReportFile(asin: 'str'")


FAMILY = [
    (sl.AsinReportFileError, RemoteError, "ASIN_REPORT_FILE_ERROR", "ASIN report file lookup error.", []),
    (sl.AsinReportFileHttpError, sl.AsinReportFileError, "ASIN_REPORT_FILE_HTTP_ERROR",
     "HTTP error from ASIN report file lookup.", ["__init__", "to_dict"]),
    (sl.AsinReportFileBusinessError, sl.AsinReportFileError, "ASIN_REPORT_FILE_BUSINESS_ERROR",
     "Business error from ASIN report file lookup.", ["__init__", "to_dict"]),
    (sl.AsinReportFileBadJsonError, sl.AsinReportFileError, "ASIN_REPORT_FILE_BAD_JSON",
     "Invalid JSON returned by ASIN report file lookup.", []),
    (sl.AsinReportFileNotFoundError, sl.AsinReportFileError, "ASIN_REPORT_FILE_NOT_FOUND",
     "Required ASIN report file URL was not returned.", ["__init__", "to_dict"]),
]


@pytest.mark.parametrize("cls, base, code, doc, methods", FAMILY, ids=[f[2] for f in FAMILY])
def test_error_family(cls, base, code, doc, methods):
    assert cls.__bases__ == (base,) and issubclass(cls, RemoteError)
    assert (cls.code, cls.__doc__, cls.__module__, cls.__qualname__) == (code, doc, sl.__name__, cls.__name__)
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == ["code", *methods]


@pytest.mark.parametrize("make, attrs, view", [
    (lambda: sl.AsinReportFileError("m"), {}, {}),
    (lambda: sl.AsinReportFileBadJsonError("m"), {}, {}),
    (lambda: sl.AsinReportFileHttpError(404.0, "m"), {"status_code": 404}, {"status_code": 404}),
    (lambda: sl.AsinReportFileHttpError(status_code=True, message="m"), {"status_code": 1}, {"status_code": 1}),
    (lambda: sl.AsinReportFileBusinessError(7, "m"), {"business_code": 7}, {"business_code": 7}),
    (lambda: sl.AsinReportFileBusinessError(business_code="E7", message="m"), {"business_code": "E7"},
     {"business_code": "E7"}),
    (lambda: sl.AsinReportFileNotFoundError(asin="b01", site=" us", message="m"), {"asin": "b01", "site": " us"},
     {"asin": "b01", "site": " us"}),
])
def test_error_instances(make, attrs, view):
    err = make()
    assert str(err) == "m" and err.args == ("m",) and err.message == "m"
    for name, value in attrs.items():
        assert getattr(err, name) == value and type(getattr(err, name)) is type(value)
    d = err.to_dict()
    assert type(d) is dict
    assert list(d.items()) == [("code", type(err).code), ("message", "m"), *view.items()]


@pytest.mark.parametrize("message", [None, ""])
def test_not_found_default_message(message):
    kwargs = {} if message is None else {"message": message}
    err = sl.AsinReportFileNotFoundError(asin="b01 ", site="us", **kwargs)
    assert str(err) == "取数服务异常：未找到 ASIN 报告地址（ASIN=b01 ，站点=us）"


def test_subclass_code_is_its_own():
    class Narrow(sl.AsinReportFileHttpError):
        code = "NARROW"

    assert Narrow(500, "m").to_dict() == {"code": "NARROW", "message": "m", "status_code": 500}


def test_to_dict_keeps_base_keys_in_place(monkeypatch):
    monkeypatch.setattr(RemoteError, "to_dict", lambda self: {"status_code": "old", "code": "C"})
    assert list(sl.AsinReportFileHttpError(500, "m").to_dict().items()) == [("status_code", 500), ("code", "C")]


@pytest.mark.parametrize("view", [[], type("Sub", (dict,), {})(), None])
def test_to_dict_needs_an_exact_dict_base_view(monkeypatch, view):
    monkeypatch.setattr(RemoteError, "to_dict", lambda self: view)
    with pytest.raises(TypeError):
        sl.AsinReportFileBusinessError(1, "m").to_dict()


@pytest.mark.parametrize("make, message", [
    (lambda: sl.AsinReportFileHttpError("404", "m"),
     "Argument 'status_code' has incorrect type (expected int, got str)"),
    (lambda: sl.AsinReportFileHttpError(404, None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
    (lambda: sl.AsinReportFileBusinessError(1), "missing 1 required positional argument: 'message'"),
    (lambda: sl.AsinReportFileNotFoundError("b", "us"), "takes 1 positional argument but 3 were given"),
    (lambda: sl.AsinReportFileNotFoundError(asin="b"), "missing 1 required keyword-only argument: 'site'"),
    (lambda: sl.AsinReportFileNotFoundError(asin="b", site=1),
     "Argument 'site' has incorrect type (expected str, got int)"),
    (lambda: sl.AsinReportFileNotFoundError(asin="b", site="s", message=1),
     "Argument 'message' has incorrect type (expected str or None, got int)"),
])
def test_error_constructors_refuse_wrong_arguments(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert message in str(info.value)


def test_result_record_is_frozen():
    raw = {"data": {}}
    result = sl.AsinReportFile(asin="B01", site="US", url=None, record=raw["data"], raw=raw)
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.url = "x"
    assert result == sl.AsinReportFile(asin="B01", site="US", url=None, record={}, raw={"data": {}})
    assert result.record is raw["data"]
