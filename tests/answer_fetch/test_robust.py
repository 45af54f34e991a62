import itertools
import types

import httpx
import pytest

import merxly.amazon_rufus.services.answer_fetch as af
from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
from merxly.amazon_rufus.services.parser import RufusParserService
from merxly.amazon_rufus.services.replay import RufusReplayService
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of

from .conftest import make_seed

Client = af.HeadlessRufusClient
PARSER, REPLAY = RufusParserService(), RufusReplayService()
# The generated dataclass methods and the slot descriptors are the interpreter's
# own code; what the module itself runs is fuzzed.
GENERATED = ("__init__", "__repr__", "__eq__", ".__get__", ".__set__", "=")
CALLABLES = callables_of(af, instances={Client: lambda: Client(PARSER, REPLAY)},
                         skip=lambda name, obj: name.endswith(GENERATED))
URL = "http://rufus.test/rufus/cl/streaming"


def rotating_answers():
    """Each request gets the next of: an answer, a refusal, a transport error."""
    turn = itertools.cycle(["answer", "refused", "broken"])

    def handle(request):
        kind = next(turn)
        if kind == "refused":
            return httpx.Response(503, text="busy")
        if kind == "broken":
            raise httpx.ReadError("connection reset", request=request)
        return httpx.Response(200, text='data: {"text": "好", "threadId": "T1"}\n\n')
    return httpx.MockTransport(handle)


@pytest.fixture
def offline_httpx(monkeypatch):
    """httpx itself, but every client it makes answers from memory."""
    transport = rotating_answers()
    fake = types.SimpleNamespace(Timeout=httpx.Timeout, HTTPError=httpx.HTTPError,
                                 Client=lambda **kwargs: httpx.Client(transport=transport, **kwargs))
    monkeypatch.setattr(af, "httpx", fake)
    return fake


def test_every_callable_is_covered():
    assert set(CALLABLES) == {"HeadlessRufusClient", "HeadlessRufusClient.query", "HeadlessRufusClient._build_headers",
            "HeadlessRufusClient._post_rufus", "HeadlessRufusClient.__post_init__",
            "HeadlessRufusClient().__post_init__", "HeadlessRufusClient().query",
                              "HeadlessRufusClient()._build_headers", "HeadlessRufusClient()._post_rufus"}


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(offline_httpx, name):
    assert_only_python_errors(CALLABLES[name])


def test_repeated_calls_do_not_leak(offline_httpx):
    client = Client(PARSER, REPLAY)
    seed = make_seed()
    headers = {"X-Trace": "1", "cookie": "old", "Content-Length": "3"}
    payload = {"question": "价格？", "n": [1, 2]}
    bad_payload = {"s": {1}}
    template = {"lang": "zh"}
    questions = ["一"]
    good = dict(streaming_url=URL, seed=seed, questions=questions, cookie=" sid=1 ", headers=headers,
                payload_template=None, timeout_seconds=5)
    bad_calls = [
        dict(good, streaming_url="http://rufus.test/other"),
        dict(good, cookie="  "),
        dict(good, questions=tuple(questions)),
        dict(good, headers=[("a", "b")]),
        dict(good, payload_template=bad_payload),
        dict(good, timeout_seconds="5"),
        dict(good, extra=1),
    ]

    def calls():
        for kwargs in (good, dict(good, payload_template=template, questions=[])):
            try:
                client.query(**kwargs)
            except HeadlessRufusRequestError:
                pass
        for kwargs in bad_calls:
            try:
                client.query(**kwargs)
            except (TypeError, HeadlessRufusRequestError):
                pass
        try:
            client._post_rufus(url=URL, headers=headers, payload=payload, timeout_seconds=2.5)
        except HeadlessRufusRequestError:
            pass
        for body in (bad_payload, None):
            try:
                client._post_rufus(url=URL, headers=headers, payload=body, timeout_seconds=1)
            except TypeError:
                pass
        client._build_headers(headers, "c")
        try:
            client._build_headers(None, "c")
        except TypeError:
            pass

    assert_no_leak(calls, client, seed, headers, payload, bad_payload, template, questions,
                   PARSER, REPLAY, n=100_000 // 14, warmup=2000)
