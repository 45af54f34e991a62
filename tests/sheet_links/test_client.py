"""The client against a loopback ops data-metrics service."""
import json

import httpx
import pytest

import merxly.asin_data.services.sheet_links as sl
import merxly.auth
from merxly.mcp.context import mcp_request
from merxly.shared.exceptions import RemoteError
from merxly.shared.linked_logins import IntegrationAccountClient
from tests.support import Response, free_port

PATH = "/dataMetrics/v1/asin-sheet-links"


@pytest.fixture
def ops(http_server, monkeypatch):
    """The loopback service, the stored ops credentials and a client aimed at it (base URL given with "/api/")."""
    monkeypatch.setenv("MERXLY_CONFIG_FILE", "/nonexistent/merxly-config.json")
    monkeypatch.setenv("MERXLY_OPS_TOKEN", "tok-1")
    monkeypatch.setenv("MERXLY_OPS_SESSION_ID", "sid-1")

    def serve(answer):
        http_server.route("GET", PATH, answer if isinstance(answer, Response) else Response.json(answer))
        return sl.AsinReportFileClient(ops_url=http_server.base_url + "/api/")

    serve.server = http_server
    return serve


class Recorder:
    """An http_get that records its call and then makes the real request."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, {k: (dict(v) if isinstance(v, dict) else v) for k, v in kwargs.items()}))
        return httpx.get(*args, **kwargs)


def test_lookup_request_and_result(ops):
    answer = {"code": 0, "data": {"asin": "B0X", "site": "US", "fileUrl": " https://files.test/b0x.xlsx "}}
    client = ops(answer)
    result = client.fetch(asin="  b0x ", site=" us")

    (req,) = ops.server.requests
    assert (req.method, req.path, req.query) == ("GET", PATH, "asin=B0X&site=US")
    assert req.header("Authorization") == "Bearer tok-1"
    assert req.header("Cookie") == "orreryUserToken=sid-1"
    assert type(result) is sl.AsinReportFile
    assert (result.asin, result.site, result.url) == ("B0X", "US", "https://files.test/b0x.xlsx")
    assert result.raw == answer and result.record is result.raw["data"]


def test_get_function_receives_url_and_keywords_in_order(ops, monkeypatch):
    client = ops({"data": {}})
    client.http_get = recorder = Recorder()
    client.fetch(asin="a", site="b")
    monkeypatch.setattr(sl, "DEFAULT_TIMEOUT", 3)
    client.fetch(asin="a", site="b")
    (args, kwargs), (_, later) = recorder.calls
    assert args == (ops.server.base_url + PATH,)
    assert list(kwargs) == ["params", "headers", "cookies", "timeout"]
    assert list(kwargs["params"].items()) == [("asin", "A"), ("site", "B")]
    assert (kwargs["timeout"], later["timeout"]) == (20, 3)


def test_mcp_headers_are_laid_over_the_stored_ones(ops):
    client = ops({"data": {}})
    client.http_get = recorder = Recorder()
    with mcp_request({"Authorization": "Bearer mcp", "X-MCP-API-Key": "k-1"}):
        client.fetch(asin="a", site="b")
    with mcp_request({"authorization": "Bearer lower"}):
        client.fetch(asin="a", site="b")
    (_, first), (_, second) = recorder.calls
    assert first["headers"] == {"Authorization": "Bearer mcp", "X-MCP-API-Key": "k-1"}
    assert second["headers"] == {"Authorization": "Bearer tok-1", "authorization": "Bearer lower"}
    replaced, both = ops.server.requests
    assert replaced.header_values("authorization") == ["Bearer mcp"] and replaced.header("x-mcp-api-key") == "k-1"
    assert sorted(both.header_values("authorization")) == ["Bearer lower", "Bearer tok-1"]
    assert both.header("Cookie") == "orreryUserToken=sid-1"


B01 = {"asin": "B01", "site": "US", "url": "https://f/b01"}
B02 = {"asin": "B02", "site": "US", "downloadUrl": "https://f/b02"}

# (case, answer, record taken from the answer by this function or None, url)
SHAPES = [
    ("record under data", {"code": 0, "data": B02}, lambda a: a["data"], "https://f/b02"),
    ("no data: whole answer", {"code": 200, "url": "https://f/top"}, lambda a: a, "https://f/top"),
    ("data null: whole answer", {"data": None, "report": B02}, lambda a: a["report"], "https://f/b02"),
    ("empty object", {"data": {}}, lambda a: a["data"], None),
    ("empty list", {"data": []}, None, None),
    ("list of texts", {"data": ["x", "y"]}, None, None),
    ("list picks the ASIN", {"data": [B01, B02]}, lambda a: a["data"][1], "https://f/b02"),
    ("wrapper list", {"data": {"total": 2, "rows": [B01, B02]}}, lambda a: a["data"]["rows"][1], "https://f/b02"),
    ("wrapped record", {"data": {"latest": {"file": {"url": "https://f/l"}}}}, lambda a: a["data"]["latest"],
     "https://f/l"),
    ("false data searched itself", {"data": 0, "url": "https://f/top"}, None, None),
    # A record that states another ASIN or site is never this one's, nor is its file.
    ("list holds only another ASIN", {"data": [B01]}, None, None),
    ("list falls back to another site", {"data": [{**B02, "site": "DE"}, B01]}, None, None),
    ("record of another ASIN", {"data": B01}, None, None),
    ("wrapped record of another site", {"data": {"record": {"asin": "B02", "country": "de", "url": "https://f/de"}}},
     None, None),
    ("record stating its ASIN loosely", {"data": {**B02, "asin": " b02 "}}, lambda a: a["data"], "https://f/b02"),
    ("record stating the site only", {"data": {"site": "us", "url": "https://f/us"}}, lambda a: a["data"],
     "https://f/us"),
]


@pytest.mark.parametrize("answer, pick, url", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
def test_answer_shapes(ops, answer, pick, url):
    result = ops(answer).fetch(asin="b02", site="us")
    assert result.raw == answer and result.url == url
    assert result.record == (pick(answer) if pick else None)
    if pick:
        assert result.record is pick(result.raw)


def test_a_record_claiming_to_be_a_dict_is_kept(ops, monkeypatch):
    # isinstance(record, dict) honours __class__, as MagicMock(spec=dict) sets it.
    from unittest.mock import MagicMock

    def claiming(real):
        proxy = MagicMock(spec=dict)
        proxy.get.side_effect = real.get
        return proxy

    ours, other = claiming({**B02, "asin": " b02 "}), claiming({**B01})
    client = ops({"data": {}})
    for data, record, url in [([other, ours], ours, "https://f/b02"), ([other], None, None),
                              (ours, ours, "https://f/b02")]:
        monkeypatch.setattr(sl, "parse_remote_response", lambda *args, **kwargs: {"data": data})
        result = client.fetch(asin="b02", site="us")
        assert (result.record, result.url) == (record, url)


@pytest.mark.parametrize("answer, cls, attrs", [
    (Response.json({"msg": "boom"}, status=500), sl.AsinReportFileHttpError, {"status_code": 500}),
    (Response(404), sl.AsinReportFileHttpError, {"status_code": 404}),
    (Response.json({"code": 4001, "message": "无记录"}), sl.AsinReportFileBusinessError,
     {"business_code": 4001, "message": "无记录"}),
    (Response.json({"code": "E1", "msg": "坏"}), sl.AsinReportFileBusinessError, {"business_code": "E1"}),
    (Response(200, [("Content-Type", "text/html")], b"<html>"), sl.AsinReportFileBadJsonError, {}),
    (Response.json(["not", "an", "object"]), sl.AsinReportFileBadJsonError, {}),
])
def test_refused_answers_raise_coded_errors(ops, answer, cls, attrs):
    client = ops(answer)
    with pytest.raises(cls) as info:
        client.fetch(asin="B01", site="US")
    err = info.value
    assert type(err) is cls and isinstance(err, RemoteError) and err.to_dict()["code"] == cls.code
    for name, value in attrs.items():
        assert getattr(err, name) == value
    assert len(ops.server.requests) == 1  # never retried


def test_transport_errors_propagate_unchanged(ops):
    client = sl.AsinReportFileClient(ops_url=f"http://127.0.0.1:{free_port()}")
    with pytest.raises(httpx.ConnectError):
        client.fetch(asin="B01", site="US")


def test_missing_credentials_end_the_lookup_before_any_request(ops, monkeypatch):
    client = ops({"data": {}})
    monkeypatch.delenv("MERXLY_OPS_TOKEN")
    with pytest.raises(merxly.auth.AuthError):
        client.fetch(asin="B01", site="US")
    assert ops.server.requests == []


class StandInAuth:
    def __init__(self, result):
        self.result, self.aliases = result, []

    def build_request_auth(self, alias):
        self.aliases.append(alias)
        return self.result


def test_stand_in_auth_client_headers_changed_in_place(ops):
    headers, cookies = {"X-Stored": "1"}, {"sid": "c-1"}
    auth = StandInAuth([headers, cookies])
    client = sl.AsinReportFileClient(auth_client=auth, ops_url=ops.server.base_url)
    ops({"data": {}})
    with mcp_request({"X-MCP-API-Key": "k"}):
        client.fetch(asin="B01", site="US")
    assert auth.aliases == ["ops"]
    assert headers == {"X-Stored": "1", "X-MCP-API-Key": "k"} and cookies == {"sid": "c-1"}
    (req,) = ops.server.requests
    assert req.header("x-stored") == "1" and req.header("cookie") == "sid=c-1"


@pytest.mark.parametrize("result, error, message", [
    (({}, {}, {}), ValueError, "too many values to unpack (expected 2)"),
    (({},), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    (([], {}), AttributeError, "update"),
])
def test_bad_auth_results(ops, monkeypatch, result, error, message):
    asked = []
    monkeypatch.setattr(sl, "get_mcp_request_headers", lambda: asked.append(1) or {})
    client = sl.AsinReportFileClient(auth_client=StandInAuth(result), ops_url=ops.server.base_url)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        client.fetch(asin="B01", site="US")
    assert ops.server.requests == [] and asked == []  # headers.update is looked up before the call


def test_rebound_module_names_take_effect(ops, monkeypatch):
    client = ops({"data": [B01, B02]})
    picked = []

    def select(data, *, asin, site):
        picked.append((data, asin, site))
        return {"url": "https://f/rebound"}

    monkeypatch.setattr(sl, "_select_record", select)
    result = client.fetch(asin="b02", site="us")
    assert picked == [([B01, B02], "B02", "US")] and result.url == "https://f/rebound"

    class Envelope(Exception):
        pass

    def checker(response, *, http_error_cls, business_error_cls, bad_json_error_cls):
        assert (http_error_cls, business_error_cls, bad_json_error_cls) == (
            sl.AsinReportFileHttpError, sl.AsinReportFileBusinessError, sl.AsinReportFileBadJsonError)
        raise Envelope(type(response).__name__)

    monkeypatch.setattr(sl, "parse_remote_response", checker)
    with pytest.raises(Envelope, match="^Response$"):
        client.fetch(asin="b02", site="us")


def test_lookups_leave_the_client_unchanged(ops):
    client = ops({"code": 1, "message": "no"})
    before = dict(vars(client))
    with pytest.raises(sl.AsinReportFileBusinessError):
        client.fetch(asin="B01", site="US")
    assert vars(client) == before


# ---- construction and the lookup URL --------------------------------------------

@pytest.mark.parametrize("ops_url, base", [
    ("http://h/api", "http://h"),
    ("http://h/api///", "http://h"),
    ("http://h/api/api/", "http://h/api"),
    ("http://h/API/", "http://h/API"),
    ("http://h/api-v2/", "http://h/api-v2"),
    ("http://h/v1", "http://h/v1"),
    ("/api", ""),
    ("///", ""),
    ("", ""),
])
def test_base_url(ops_url, base):
    assert sl._sheet_links_base_url(ops_url) == base
    assert sl._sheet_links_base_url(ops_url=ops_url) == base


class OwnUrl:
    """An ops URL whose own rstrip() hands back a str subclass (a default, which is not converted)."""

    def __init__(self, text, cls):
        self.text, self.cls = text, cls

    def rstrip(self, chars):
        return self.cls(self.text.rstrip(chars))


class EndsInApi(str):
    def endswith(self, suffix):
        return True


@pytest.mark.parametrize("ops_url, base", [
    (OwnUrl("http://h/api//", type("Text", (str,), {})), "http://h"),
    (OwnUrl("http://h/v1", EndsInApi), "http://"),
])
def test_base_url_of_an_own_rstrip(monkeypatch, ops_url, base):
    monkeypatch.setattr(sl._sheet_links_base_url, "__defaults__", (ops_url,))
    got = sl._sheet_links_base_url()
    assert got == base and type(got) is str


def test_base_url_refuses_none():
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        sl._sheet_links_base_url(None)


@pytest.mark.parametrize("endpoint, url", [
    ("/dataMetrics/v1/asin-sheet-links", "http://h/dataMetrics/v1/asin-sheet-links"),
    ("dataMetrics/v1/asin-sheet-links", "http://h/dataMetrics/v1/asin-sheet-links"),
    ("  /x/y  ", "http://h/x/y"),
    ("https://other.test/x", "https://other.test/x"),
    (" http://other.test/x ", "http://other.test/x"),
    ("HTTPS://other.test/x", "http://h/HTTPS://other.test/x"),
    ("ftp://other.test/x", "http://h/ftp://other.test/x"),
    ("//x//y?asin=1", "http://h//x//y?asin=1"),
    ("", "http://h/"),
    ("   ", "http://h/"),
])
def test_resolve_endpoint(endpoint, url):
    client = sl.AsinReportFileClient(auth_client=object(), endpoint=endpoint, ops_url="http://h/api")
    assert client._resolve_endpoint() == url
    assert client.endpoint == endpoint


def test_constructor_defaults(monkeypatch):
    made = []

    class Auth:
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(sl, "AuthClient", Auth)
    monkeypatch.setattr(sl, "OPS_URL", "http://ops.test/api/")
    monkeypatch.setattr(sl, "DEFAULT_SHEET_LINKS_ENDPOINT", "/elsewhere")
    original_get = httpx.get
    for falsy in ({}, {"auth_client": None, "http_get": None, "ops_url": None},
                  {"auth_client": 0, "http_get": "", "ops_url": ""}):
        client = sl.AsinReportFileClient(**falsy)
        assert client.auth_client is made[-1]
        assert client.http_get is original_get
        assert (client.endpoint, client.ops_url) == ("/dataMetrics/v1/asin-sheet-links", "http://ops.test")
        assert list(vars(client)) == ["auth_client", "endpoint", "http_get", "ops_url"]
    assert len(made) == 3

    monkeypatch.setattr(httpx, "get", lambda *a, **k: None)
    assert client.http_get is original_get  # taken at construction
    assert sl.AsinReportFileClient(auth_client=made[0]).http_get is httpx.get


def test_given_collaborators_are_kept(monkeypatch):
    monkeypatch.setattr(sl, "AuthClient", None)  # not called when one is given
    auth, get = object(), lambda *a, **k: None
    client = sl.AsinReportFileClient(auth_client=auth, http_get=get, ops_url="http://given/api")
    assert (client.auth_client, client.http_get, client.ops_url) == (auth, get, "http://given")


def test_ops_url_from_the_settings_file_reaches_both_ops_clients(http_server, tmp_path, monkeypatch):
    settings = tmp_path / "config.json"
    settings.write_text(json.dumps({"ops_url": http_server.base_url + "/", "ops_token": "tok-1"}))
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(settings))
    for name in ("MERXLY_OPS_URL", "MERXLY_OPS_TOKEN", "MERXLY_OPS_SESSION_ID"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(sl, "OPS_URL", "")  # as loaded without MERXLY_OPS_URL
    http_server.route("GET", PATH, Response.json({"data": {"asin": "B01", "url": "https://f/b01"}}))
    http_server.route("GET", "/api/v1/linked-logins", Response.json({"data": {"accounts": []}}))

    assert sl.AsinReportFileClient().fetch(asin="B01", site="US").url == "https://f/b01"
    IntegrationAccountClient(encrypt_key="k").get_accounts("amazon")
    assert [(r.path, r.header("Authorization")) for r in http_server.requests] == [
        (PATH, "Bearer tok-1"), ("/api/v1/linked-logins", "Bearer tok-1")]

    monkeypatch.setattr(sl, "OPS_URL", "http://own.test/api")  # the environment's, at load, still comes first
    assert sl.AsinReportFileClient(auth_client=object()).ops_url == "http://own.test"
    settings.unlink()  # nowhere configured: made all the same, as before
    monkeypatch.setattr(sl, "OPS_URL", "")
    assert sl.AsinReportFileClient(auth_client=object()).ops_url == ""


def test_ops_url_is_bound_at_load(monkeypatch):
    monkeypatch.setattr(merxly.auth, "OPS_URL", "http://changed.test")
    monkeypatch.setattr(sl, "OPS_URL", "http://own.test/api")
    assert sl.AsinReportFileClient(auth_client=object()).ops_url == "http://own.test"


@pytest.mark.parametrize("call, error, message", [
    (lambda: sl.AsinReportFileClient(object()), TypeError, "takes 1 positional argument but 2 were given"),
    (lambda: sl.AsinReportFileClient(ops_url=5), TypeError,
     "Argument 'ops_url' has incorrect type (expected str or None, got int)"),
    (lambda: sl.AsinReportFileClient(endpoint=None), TypeError,
     "Argument 'endpoint' has incorrect type (expected str, got NoneType)"),
    (lambda: sl.AsinReportFileClient(auth_client=1, ops_url=type("U", (str,), {})("http://x")), TypeError,
     "Argument 'ops_url' has incorrect type (expected str or None, got U)"),
    (lambda: sl.AsinReportFileClient(timeout=1), TypeError, "got an unexpected keyword argument 'timeout'"),
])
def test_constructor_refuses_wrong_arguments(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_constructor_failures_propagate(monkeypatch):
    class Boom(Exception):
        pass

    def broken():
        raise Boom

    monkeypatch.setattr(sl, "AuthClient", broken)
    with pytest.raises(Boom):
        sl.AsinReportFileClient()
    monkeypatch.setattr(sl, "OPS_URL", None)
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        sl.AsinReportFileClient(auth_client=object())


@pytest.mark.parametrize("kwargs, message", [
    ({"asin": "B01"}, "AsinReportFileClient.fetch() missing 1 required keyword-only argument: 'site'"),
    ({"asin": None, "site": "US"}, "Argument 'asin' has incorrect type (expected str, got NoneType)"),
    ({"asin": b"B01", "site": "US"}, "Argument 'asin' has incorrect type (expected str, got bytes)"),
])
def test_fetch_refuses_wrong_arguments_before_any_request(ops, kwargs, message):
    client = ops({"data": {}})
    with pytest.raises(TypeError) as info:
        client.fetch(**kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="takes 1 positional argument but 3 were given"):
        client.fetch("B01", "US")
    assert ops.server.requests == []
