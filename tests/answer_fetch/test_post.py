import json
import time
import types

import httpx
import pytest

import merxly.amazon_rufus.services.answer_fetch as af
from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
from tests.support.httpserver import Response, free_port

from .conftest import SSE, STREAM_PATH, make_seed

HEADERS = {"accept": "*/*", "Cookie": "sid=1", "content-type": "application/json"}


def post(url, *, headers=HEADERS, payload=None, timeout_seconds=5):
    return af.HeadlessRufusClient()._post_rufus(url=url, headers=headers, payload=payload or {"question": "q"},
                                                timeout_seconds=timeout_seconds)


def test_streamed_text_is_joined_exactly(stream_route, http_server):
    text = 'data: {"text": "你好，世界"}\r\n\r\nevent: done\ndata: {}\n\n: comment\n\n'
    raw = text.encode()
    cut = raw.index("好".encode()) + 1  # a chunk boundary inside a character
    chunks = [raw[:5], raw[5:cut], b"", raw[cut:cut + 3], 0.05, raw[cut + 3:]]
    url = stream_route(Response(200, SSE, chunks=chunks, pause=0.03))
    assert post(url) == text
    assert len(http_server.requests_to(STREAM_PATH)) == 1


def test_request_as_the_server_receives_it(stream_route, http_server):
    url = stream_route()
    caller = {"User-Agent": "Mozilla/5.0 rufus", "x-amz-rufus": "1", "Content-Type": "application/json; x=1",
              "COOKIE": "dropped", "content-length": "3", "Content-Length": "4", "anti-csrftoken-a2z": 99}
    answers = af.HeadlessRufusClient().query(
        streaming_url=f" {url} ", seed=make_seed(body='{"lang": "zh"}'), questions=["这个好用吗？"],
        cookie="  session-id=123; ubid=abc  ", headers=caller, payload_template=None, timeout_seconds=5)
    assert [a.text for a in answers] == ["ok"]

    request, = http_server.requests_to(STREAM_PATH, "POST")
    ours = ["accept", "User-Agent", "x-amz-rufus", "Content-Type", "anti-csrftoken-a2z", "Cookie"]
    assert [(k, v) for k, v in request.headers if k in ours] == [
        ("accept", "*/*"), ("User-Agent", "Mozilla/5.0 rufus"), ("x-amz-rufus", "1"),
        ("Content-Type", "application/json; x=1"), ("anti-csrftoken-a2z", "99"),
        ("Cookie", "session-id=123; ubid=abc")]
    assert request.header_values("cookie") == ["session-id=123; ubid=abc"]
    assert request.header_values("content-type") == ["application/json; x=1"]
    assert request.header_values("content-length") == [str(len(request.body))]

    assert "这个好用吗".encode() in request.body and b"\\u" not in request.body
    assert json.loads(request.body.decode("utf-8")) == {
        "lang": "zh", "question": "这个好用吗？", "asin": "B0TEST0001",
        "originUrl": "https://www.amazon.com/dp/B0TEST0001"}


def test_body_is_unescaped_json(stream_route, http_server):
    url = stream_route()
    payload = {"q": "价格？", "emoji": "\U0001f600", "n": 1.5, "none": None}
    post(url, payload=payload)
    body = http_server.requests[-1].body
    assert body == json.dumps(payload, ensure_ascii=False).encode("utf-8")


@pytest.mark.parametrize("status, response, text", [
    (200, Response(200, SSE, chunks=[]), ""),
    (204, Response(204), ""),
    (299, Response(299, SSE, chunks=[b"data: fine\n\n", b"data: too\n\n"], pause=0.02),
     "data: fine\n\ndata: too\n\n"),
])
def test_accepted_status(stream_route, status, response, text):
    assert post(stream_route(response)) == text


@pytest.mark.parametrize("status", [300, 404, 500])
def test_refused_status_body_is_not_read(stream_route, status):
    # The body stalls past the time-out: reading any of it would end in a time-out instead.
    url = stream_route(Response(status, SSE, chunks=[b"data: x\n\n", 3.0, b"data: late\n\n"]))
    with pytest.raises(HeadlessRufusRequestError) as info:
        post(url, timeout_seconds=1)
    assert info.value.args == (f"Rufus 请求失败: {status}",)
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_informational_status_is_refused_unread(monkeypatch):
    # An HTTP/1.1 peer can never make 1xx the final status, so httpx's own
    # mock transport stands in for the server here.
    read = []

    def body():
        read.append(True)
        yield b"data: x\n\n"

    fake = RecordingHttpx(transport=httpx.MockTransport(lambda request: httpx.Response(199, content=body())))
    monkeypatch.setattr(af, "httpx", fake)
    with pytest.raises(HeadlessRufusRequestError) as info:
        post("http://rufus.test/rufus/cl/streaming")
    assert info.value.args == ("Rufus 请求失败: 199",) and info.value.__cause__ is None
    assert read == [] and fake.clients[0].is_closed


def test_read_timeout_after_some_chunks(stream_route):
    url = stream_route(Response(200, SSE, chunks=[b"data: one\n\n", b"data: two\n\n", 3.0, b"data: three\n\n"]))
    started = time.monotonic()
    with pytest.raises(HeadlessRufusRequestError) as info:
        post(url, timeout_seconds=1)
    assert time.monotonic() - started < 2.5
    cause = info.value.__cause__
    assert isinstance(cause, httpx.ReadTimeout) and info.value.__context__ is cause
    assert info.value.args == (f"Rufus 请求失败: {cause}",)
    assert "one" not in str(info.value)


def test_refused_connection():
    with pytest.raises(HeadlessRufusRequestError) as info:
        post(f"http://127.0.0.1:{free_port()}{STREAM_PATH}")
    cause = info.value.__cause__
    assert isinstance(cause, httpx.ConnectError)
    assert info.value.args == (f"Rufus 请求失败: {cause}",) and str(cause)


@pytest.mark.parametrize("payload, error", [
    ({"tags": {"a"}}, TypeError),
    ({"n": float("nan"), "bad": b"bytes"}, TypeError),
    ({"q": "\ud800"}, UnicodeEncodeError),
])
def test_payload_errors_escape_and_nothing_is_sent(stream_route, http_server, payload, error):
    url = stream_route()
    with pytest.raises(error) as info:
        post(url, payload=payload)
    assert not isinstance(info.value, HeadlessRufusRequestError)
    assert http_server.requests == []


def test_self_referring_payload():
    payload = {}
    payload["self"] = payload
    with pytest.raises(ValueError, match="Circular reference"):
        post("http://127.0.0.1:9/rufus/cl/streaming", payload=payload)


def test_argument_types():
    client = af.HeadlessRufusClient()
    ok = dict(url="http://x/rufus/cl/streaming", headers={}, payload={}, timeout_seconds=1)
    for name, value in [("url", b"http://x"), ("headers", None), ("payload", [1]),
                        ("payload", type("D", (dict,), {})()), ("timeout_seconds", "1")]:
        with pytest.raises(TypeError, match=f"'{name}' has incorrect type"):
            client._post_rufus(**{**ok, name: value})
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'payload'"):
        client._post_rufus(url="u", headers={}, timeout_seconds=1)
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        client._post_rufus("u", headers={}, payload={}, timeout_seconds=1)


class RecordingHttpx(types.SimpleNamespace):
    """The real httpx with Timeout and Client calls recorded and the clients kept;
    ``transport`` is handed to every client, ``stream`` replaces its method."""

    def __init__(self, **overrides):
        super().__init__(HTTPError=httpx.HTTPError, timeouts=[], clients=[], overrides=overrides)

    def Timeout(self, *args, **kwargs):
        self.timeouts.append(args + tuple(kwargs.items()))
        return httpx.Timeout(*args, **kwargs)

    def Client(self, **kwargs):
        client = httpx.Client(**kwargs, **({"transport": self.overrides["transport"]}
                                            if "transport" in self.overrides else {}))
        self.clients.append(client)
        if "stream" in self.overrides:
            client.stream = self.overrides["stream"]
        return client


@pytest.mark.parametrize("given, passed", [(2.5, 2), (True, 1), (0, 0), (-3, -3), (7, 7)])
def test_timeout_reaches_httpx_converted(monkeypatch, given, passed):
    fake = RecordingHttpx(transport=httpx.MockTransport(lambda request: httpx.Response(200, text="data: ok")))
    monkeypatch.setattr(af, "httpx", fake)
    assert post("http://rufus.test/rufus/cl/streaming", timeout_seconds=given) == "data: ok"
    assert fake.timeouts == [(passed,)] and type(fake.timeouts[0][0]) is int
    assert fake.clients[0].timeout == httpx.Timeout(passed)


def test_every_call_has_its_own_client_closed_afterwards(monkeypatch, stream_route, http_server):
    fake = RecordingHttpx()
    monkeypatch.setattr(af, "httpx", fake)
    url = stream_route()
    af.HeadlessRufusClient().query(streaming_url=url, seed=make_seed(), questions=["a", "b"], cookie="c=1",
                                   headers=None, payload_template=None, timeout_seconds=5)
    assert len(fake.clients) == 2 and fake.clients[0] is not fake.clients[1]
    assert all(c.is_closed for c in fake.clients)
    assert all(c.timeout == httpx.Timeout(5) for c in fake.clients)
    stream_route(Response(500, SSE, b"no"))
    with pytest.raises(HeadlessRufusRequestError):
        post(url)
    assert fake.clients[-1].is_closed


def boom(*args, **kwargs):
    raise LookupError("not an http error")


@pytest.mark.parametrize("overrides, payload, error", [
    ({"stream": boom}, None, LookupError),
    ({}, {"q": "\udfff"}, UnicodeEncodeError),  # encoded inside the client's block
])
def test_other_errors_pass_unwrapped_after_closing(monkeypatch, overrides, payload, error):
    fake = RecordingHttpx(**overrides)
    monkeypatch.setattr(af, "httpx", fake)
    with pytest.raises(error):
        post("http://127.0.0.1:9/rufus/cl/streaming", payload=payload)
    assert len(fake.clients) == 1 and fake.clients[0].is_closed


def test_http_error_family_is_read_from_the_module(monkeypatch):
    class Family(Exception):
        pass

    def boom(*args, **kwargs):
        raise Family("custom transport")

    fake = RecordingHttpx(stream=boom)
    fake.HTTPError = Family
    monkeypatch.setattr(af, "httpx", fake)
    with pytest.raises(HeadlessRufusRequestError, match="^Rufus 请求失败: custom transport$") as info:
        post("http://127.0.0.1:9/rufus/cl/streaming")
    assert isinstance(info.value.__cause__, Family)


@pytest.mark.parametrize("family, error", [
    ("not a class", TypeError),
    ((KeyError, "not a class"), TypeError),
    (None, AttributeError),  # no HTTPError at all
    ((KeyError, LookupError), HeadlessRufusRequestError),
])
def test_the_http_error_clause_is_evaluated_while_the_error_is_handled(monkeypatch, family, error):
    # As an except clause: its class expression runs with the error being handled,
    # so a failure there carries that error as its context.
    fake = RecordingHttpx(stream=boom)
    if family is None:
        del fake.HTTPError
    else:
        fake.HTTPError = family
    monkeypatch.setattr(af, "httpx", fake)
    with pytest.raises(error) as info:
        post("http://127.0.0.1:9/rufus/cl/streaming")
    if error is TypeError:
        assert str(info.value) == "catching classes that do not inherit from BaseException is not allowed"
    linked = info.value.__cause__ if error is HeadlessRufusRequestError else info.value.__context__
    assert type(linked) is LookupError and fake.clients[0].is_closed
