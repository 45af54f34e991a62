import itertools
import json
import types

import httpx
import pytest
from hypothesis import given
from hypothesis import strategies as st

import merxly.amazon_rufus.services.answer_fetch as af
from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
from merxly.amazon_rufus.services.parser import RufusParserService
from merxly.amazon_rufus.services.replay import RufusReplayService
from tests.support.robust import (arbitrary, assert_no_leak, assert_only_python_errors, callables_of, io_guard,
                                  only_python_errors)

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
    methods = ["__post_init__", "query", "_build_headers", "_post_rufus"]
    assert set(CALLABLES) == {"HeadlessRufusClient", *(f"HeadlessRufusClient.{m}" for m in methods),
                              *(f"HeadlessRufusClient().{m}" for m in methods)}


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(offline_httpx, name):
    assert_only_python_errors(CALLABLES[name])


def _hashable(value):
    try:
        hash(value)
    except Exception:
        return False
    return True


keys = arbitrary.filter(_hashable)
mappings = st.dictionaries(keys, arbitrary, max_size=4)
json_dicts = st.dictionaries(st.text(max_size=6), st.none() | st.text(max_size=6) | st.integers(), max_size=3)
payloads = st.one_of(json_dicts, arbitrary, st.dictionaries(st.text(max_size=6), arbitrary, max_size=3))


class Drawn:
    """Stand-in replay and parser whose every answer hypothesis draws."""

    def __init__(self, data):
        self.data = data

    def build_payload(self, *args, **kwargs):
        return self.data.draw(payloads)

    def parse(self, raw_text):
        return types.SimpleNamespace(thread_id=self.data.draw(arbitrary))


def test_the_loop_and_the_post_take_arbitrary_values(monkeypatch):
    # Past the argument checks: valid URL and cookie, everything else drawn,
    # with every answer served from memory (drawn status and bytes).
    @given(st.data())
    def check(data):
        status = data.draw(st.sampled_from([200, 204, 299, 300, 503]))
        body = data.draw(st.binary(max_size=40))
        transport = httpx.MockTransport(lambda request: httpx.Response(status, content=body))
        monkeypatch.setattr(af, "httpx", types.SimpleNamespace(
            Timeout=httpx.Timeout, HTTPError=httpx.HTTPError,
            Client=lambda **kwargs: httpx.Client(transport=transport, **kwargs)))
        drawn = Drawn(data)
        client = Client(drawn, drawn) if data.draw(st.booleans()) else Client(PARSER, REPLAY)
        seed = types.SimpleNamespace(request_body=data.draw(json_dicts.map(json.dumps) | arbitrary),
                                     asin=data.draw(arbitrary), page_url=data.draw(arbitrary))
        questions = data.draw(st.lists(arbitrary, min_size=1, max_size=3))
        calls = [
            lambda: client.query(streaming_url=URL, seed=seed, questions=questions, cookie="sid=1", headers=data.draw(st.none() | mappings),
                                 payload_template=data.draw(st.none() | mappings),
                                 timeout_seconds=data.draw(st.integers(-1, 5) | st.floats(-1, 5))),
            lambda: client._build_headers(data.draw(mappings), data.draw(st.text(max_size=8))),
            lambda: client._post_rufus(url=URL, headers=data.draw(mappings), payload=data.draw(mappings),
                                       timeout_seconds=data.draw(st.integers(0, 5))),
        ]
        for call in calls:
            with only_python_errors():
                call()

    with io_guard():
        check()


def test_repeated_calls_do_not_leak(offline_httpx):
    client = Client(PARSER, REPLAY)
    seed = make_seed()
    headers = {"X-Trace": "1", "cookie": "old", "Content-Length": "3"}
    payload = {"question": "价格？", "n": [1, 2]}
    bad_payload, unencodable = {"s": {1}}, {"q": "\ud800"}
    template = {"lang": "zh"}
    questions = ["一"]
    good = dict(streaming_url=URL, seed=seed, questions=questions, cookie=" sid=1 ", headers=headers,
                payload_template=None, timeout_seconds=5)

    class Canned(Client):
        __slots__ = ()

        def _post_rufus(self, **kwargs):
            return "data: {}"

    numbered = Canned(types.SimpleNamespace(parse=lambda text: types.SimpleNamespace(thread_id=5)), REPLAY)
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
        for body in (bad_payload, None, unencodable):
            try:
                client._post_rufus(url=URL, headers=headers, payload=body, timeout_seconds=1)
            except (TypeError, UnicodeEncodeError):
                pass
        try:
            numbered.query(**good)  # a thread id that is no text
        except TypeError:
            pass
        client._build_headers(headers, "c")
        try:
            client._build_headers(None, "c")
        except TypeError:
            pass

    assert_no_leak(calls, client, numbered, seed, headers, payload, bad_payload, unencodable, template, questions,
                   PARSER, REPLAY, n=100_000 // 16, warmup=2000)
