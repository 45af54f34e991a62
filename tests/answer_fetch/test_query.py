import collections
import json
import types

import pytest

import merxly.amazon_rufus.services.answer_fetch as af
from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
from merxly.amazon_rufus.domain.models import AnswerData
from tests.support.httpserver import Response

from .conftest import SSE, STREAM_PATH, RecordingReplay, ScriptedParser, make_seed, sse

URL = "https://www.amazon.com/rufus/cl/streaming"


class Recorded(af.HeadlessRufusClient):
    """Answers every POST with recorded text and keeps what each POST was given."""

    __slots__ = ("posts", "header_calls")

    def __init__(self, *args, **kwargs):
        self.posts, self.header_calls = [], []
        super(Recorded, self).__init__(*args, **kwargs)

    def _build_headers(self, base_headers, cookie):
        self.header_calls.append((base_headers, cookie))
        return af.HeadlessRufusClient._build_headers(self, base_headers, cookie)

    def _post_rufus(self, **kwargs):
        self.posts.append(kwargs)
        return 'data: {"text": "answer"}\n\n'


def ask(client, **overrides):
    kwargs = dict(streaming_url=URL, seed=make_seed(), questions=["q1"], cookie="session=1",
                  headers=None, payload_template=None, timeout_seconds=30)
    kwargs.update(overrides)
    return client.query(**kwargs)


# -- validation -------------------------------------------------------------------

URL_MESSAGE = "streaming_url 必须包含 /rufus/cl/streaming"
COOKIE_MESSAGE = "cookie 不能为空"


@pytest.mark.parametrize("url, cookie, message", [
    ("", "a=1", URL_MESSAGE),
    ("https://www.amazon.com/Rufus/cl/streaming", "a=1", URL_MESSAGE),
    ("https://www.amazon.com/rufus/cl/stream", "a=1", URL_MESSAGE),
    ("https://www.amazon.com/rufus/cl/streaming", "", COOKIE_MESSAGE),
    ("https://www.amazon.com/rufus/cl/streaming", " \t\n ", COOKIE_MESSAGE),
    ("  ", "   ", URL_MESSAGE),  # both bad: the URL is reported
])
def test_refused_before_any_work(url, cookie, message):
    replay = RecordingReplay()
    client = Recorded(parser=ScriptedParser([]), replay=replay)
    with pytest.raises(HeadlessRufusRequestError) as info:
        ask(client, streaming_url=url, cookie=cookie, seed=object())  # the seed is never read
    assert info.value.args == (message,)
    assert info.value.__cause__ is None
    assert (client.header_calls, replay.calls, client.posts) == ([], [], [])


@pytest.mark.parametrize("overrides, fragment", [
    ({"questions": ("q1",)}, "'questions' has incorrect type (expected list, got tuple)"),
    ({"streaming_url": type("S", (str,), {})(URL)}, "'streaming_url' has incorrect type"),
    ({"cookie": None}, "'cookie' has incorrect type (expected str, got NoneType)"),
    ({"headers": [("a", "b")]}, "'headers' has incorrect type (expected dict or None, got list)"),
    ({"payload_template": "{}"}, "'payload_template' has incorrect type"),
    ({"timeout_seconds": "30"}, "'timeout_seconds' has incorrect type (expected int, got str)"),
    ({"timeout_seconds": None}, "'timeout_seconds' has incorrect type"),
    ({"retries": 1}, "query() got an unexpected keyword argument 'retries'"),
])
def test_argument_types(overrides, fragment):
    client = Recorded(parser=ScriptedParser([]), replay=RecordingReplay())
    with pytest.raises(TypeError) as info:
        ask(client, **overrides)
    assert fragment in str(info.value)
    assert client.header_calls == [] and client.posts == []


def test_missing_and_positional_arguments():
    client = Recorded()
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'timeout_seconds'"):
        client.query(streaming_url=URL, seed=make_seed(), questions=[], cookie="a", headers=None,
                     payload_template=None)
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        client.query(URL)


# -- the question loop ---------------------------------------------------------------

def test_thread_id_moves_forward_and_answers_keep_question_order():
    replay = RecordingReplay()
    parser = ScriptedParser(["X", None, "Y"])
    client = Recorded(parser=parser, replay=replay)
    seed = make_seed()
    answers = ask(client, seed=seed, questions=["一", "二", "三"])
    assert [call[2] for call in replay.calls] == [None, "X", "X"]
    assert [call[1] for call in replay.calls] == ["一", "二", "三"]
    assert all(call[0] == seed.request_body and call[3:] == (seed.asin, seed.page_url) for call in replay.calls)
    assert [a.thread_id for a in answers] == ["X", None, "Y"]
    assert all(isinstance(a, AnswerData) for a in answers)
    # A fresh query starts a new conversation.
    parser.thread_ids = [""]
    ask(client, questions=["四"])
    assert replay.calls[-1][2] is None


@pytest.mark.parametrize("bad_id", [42, ["t"], type("S", (str,), {})("t")])
def test_a_true_thread_id_must_be_text(bad_id):
    client = Recorded(parser=ScriptedParser(["X", bad_id, "Z"]), replay=RecordingReplay())
    with pytest.raises(TypeError, match=f"Expected str, got {type(bad_id).__name__}"):
        ask(client, questions=["a", "b", "c"])
    assert len(client.posts) == 2  # the third question is not asked


def test_post_arguments_are_shared_by_every_question():
    client = Recorded(parser=ScriptedParser([None, None]), replay=RecordingReplay())
    caller_headers = {"X-Trace": "7", "Cookie": "stale=1"}
    snapshot = dict(caller_headers)
    ask(client, streaming_url=f"  {URL}\n", cookie="  sid=abc ", headers=caller_headers,
        questions=["a", "b"], timeout_seconds=2.9)
    first, second = client.posts
    assert first["headers"] is second["headers"]
    assert first["headers"] == {"accept": "*/*", "X-Trace": "7", "Cookie": "sid=abc",
                                "content-type": "application/json"}
    assert caller_headers == snapshot
    assert [(p["url"], p["timeout_seconds"]) for p in client.posts] == [(URL, 2), (URL, 2)]
    assert first["payload"] == {"question": "a", "threadId": None}
    assert list(first) == ["url", "headers", "payload", "timeout_seconds"]
    assert client.header_calls == [(caller_headers, "sid=abc")]


@pytest.mark.parametrize("headers", [None, {}])
def test_no_caller_headers(headers):
    client = Recorded(parser=ScriptedParser([None]), replay=RecordingReplay())
    ask(client, headers=headers, cookie=" c=1 ", timeout_seconds=True)
    base, cookie = client.header_calls[0]
    assert base == {} and base is not headers
    sent = client.posts[0]["headers"]
    assert list(sent.items()) == [("accept", "*/*"), ("Cookie", "c=1"), ("content-type", "application/json")]
    assert client.posts[0]["timeout_seconds"] == 1



@pytest.mark.parametrize("where", ["build_payload", "parse", "seed.asin"])
def test_loop_errors_escape_unwrapped_and_end_the_query(where):
    error = LookupError(where)
    seen = collections.Counter()

    def second_one_fails(name):
        seen[name] += 1
        if name == where and seen[name] == 2:
            raise error

    class Replay(RecordingReplay):
        def build_payload(self, *args, **kwargs):
            second_one_fails("build_payload")
            return super().build_payload(*args, **kwargs)

    class Parser(ScriptedParser):
        def parse(self, raw_text):
            second_one_fails("parse")
            return super().parse(raw_text)

    class Seed:
        request_body, page_url = "{}", "https://p"

        @property
        def asin(self):
            second_one_fails("seed.asin")
            return "B0X"

    client = Recorded(parser=Parser([None] * 3), replay=Replay())
    with pytest.raises(LookupError) as info:
        ask(client, seed=Seed(), questions=["a", "b", "c"])
    assert info.value is error and info.value.__cause__ is None and info.value.__context__ is None
    assert len(client.posts) == (2 if where == "parse" else 1)

def test_template_choice():
    replay = RecordingReplay()
    client = Recorded(parser=ScriptedParser([None] * 3), replay=replay)
    no_body = types.SimpleNamespace(asin="B0X", page_url="https://p")  # request_body is never read
    ask(client, seed=no_body, payload_template={})
    ask(client, seed=no_body, payload_template={"提示": "你好", "n": [1, 2]})
    ask(client, payload_template=None, seed=make_seed(body="raw template"))
    assert [call[0] for call in replay.calls] == ["{}", '{"提示": "你好", "n": [1, 2]}', "raw template"]


def test_empty_questions_still_prepare_the_template():
    replay = RecordingReplay()
    client = Recorded(parser=ScriptedParser([]), replay=replay)
    assert ask(client, questions=[]) == []
    assert (replay.calls, client.posts) == ([], [])
    assert len(client.header_calls) == 1
    with pytest.raises(AttributeError, match="request_body"):
        ask(client, questions=[], seed=object())
    with pytest.raises(TypeError, match="not JSON serializable"):
        ask(client, questions=[], payload_template={"s": {1}})


def test_collaborators_are_read_afresh_for_each_question():
    client = Recorded(parser=ScriptedParser([None]), replay=RecordingReplay())
    later = RecordingReplay()

    class SwappingParser:
        def parse(self, raw_text):
            client.replay = later
            return AnswerData(thread_id="T")

    client.parser = SwappingParser()
    ask(client, questions=["a", "b"])
    assert [c[1:3] for c in later.calls] == [("b", "T")]


def test_module_attributes_are_read_at_each_call(monkeypatch):
    class Marked(Exception):
        pass

    monkeypatch.setattr(af, "HeadlessRufusRequestError", Marked)
    with pytest.raises(Marked, match="cookie"):
        ask(Recorded(), cookie="")

    dumped = []
    fake_json = types.SimpleNamespace(dumps=lambda obj, **kw: dumped.append(kw) or "TEMPLATE")
    monkeypatch.setattr(af, "json", fake_json)
    replay = RecordingReplay()
    ask(Recorded(parser=ScriptedParser([None]), replay=replay), payload_template={"a": 1})
    assert dumped == [{"ensure_ascii": False}] and replay.calls[0][0] == "TEMPLATE"


# -- _build_headers ---------------------------------------------------------------------

class Folded(str):
    """A header name with a lower() of its own."""

    def lower(self):
        return "content-type" if self.endswith("Kind") else "cookie"


class Named:
    """A key whose str() is a Folded name."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return Folded(self.text)


@pytest.mark.parametrize("base, expected", [
    ({"Content-Type": "text/plain"},
     [("accept", "*/*"), ("Content-Type", "text/plain"), ("Cookie", "C")]),
    ({"cookie": "x", "Cookie": "y", "COOKIE": "z", "CoOkIe": "w", "X": "1"},
     [("accept", "*/*"), ("X", "1"), ("Cookie", "C"), ("content-type", "application/json")]),
    ({"accept": "text/event-stream", "X": "1"},
     [("accept", "text/event-stream"), ("X", "1"), ("Cookie", "C"), ("content-type", "application/json")]),
    ({"Accept": "text/html"},
     [("accept", "*/*"), ("Accept", "text/html"), ("Cookie", "C"), ("content-type", "application/json")]),
    ({"content-length": "9", "Content-Length": "9", "CONTENT-LENGTH": "9"},
     [("accept", "*/*"), ("CONTENT-LENGTH", "9"), ("Cookie", "C"), ("content-type", "application/json")]),
    ({"X-Num": 5, 7: 1.5, None: True},
     [("accept", "*/*"), ("X-Num", "5"), ("7", "1.5"), ("None", "True"), ("Cookie", "C"),
      ("content-type", "application/json")]),
    ({1: "first", "1": "second"},
     [("accept", "*/*"), ("1", "second"), ("Cookie", "C"), ("content-type", "application/json")]),
    # str.lower() beyond ASCII: the Kelvin sign lowers to "k"; "İ" to two characters
    ({"coo\u212aie": "x", "CONTENT-TYPE\u0130": "y"},
     [("accept", "*/*"), ("CONTENT-TYPE\u0130", "y"), ("Cookie", "C"), ("content-type", "application/json")]),
    ({"Content-\u0422ype": "cyrillic", "Content-Type\u212a": "z"},
     [("accept", "*/*"), ("Content-\u0422ype", "cyrillic"), ("Content-Type\u212a", "z"), ("Cookie", "C"),
      ("content-type", "application/json")]),
    # a name's own lower() decides
    ({Named("X-Session"): "dropped", Named("X-Kind"): "json"},
     [("accept", "*/*"), ("X-Kind", "json"), ("Cookie", "C")]),
])
def test_build_headers(base, expected):
    snapshot = dict(base)
    result = af.HeadlessRufusClient()._build_headers(base, "C")
    assert list(result.items()) == expected
    assert base == snapshot and result is not base


def test_build_headers_arguments():
    client = af.HeadlessRufusClient()
    assert client._build_headers(base_headers={}, cookie=" raw ")["Cookie"] == " raw "
    for args in [(None, "c"), ({}, None), ({}, b"c")]:
        with pytest.raises(TypeError, match="has incorrect type"):
            client._build_headers(*args)

    class Loud:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        client._build_headers({"X": Loud()}, "c")


# -- the real road: replay, POST and parser over a loopback server -------------------------

def test_thread_id_reaches_the_server(http_server):
    threads = iter(["X", None, "Y"])

    def answer(request):
        tid = next(threads)
        event = {"text": request.json()["question"] + "!"}
        if tid:
            event["threadId"] = tid
        return Response(200, SSE, chunks=[sse(json.dumps(event))])

    url = http_server.route("POST", STREAM_PATH, answer)
    answers = ask(af.HeadlessRufusClient(), streaming_url=url, questions=["一", "二", "三"], timeout_seconds=5)
    assert [(a.text, a.thread_id) for a in answers] == [("一!", "X"), ("二!", None), ("三!", "Y")]
    bodies = [r.json() for r in http_server.requests_to(STREAM_PATH)]
    assert ["threadId" in b for b in bodies] == [False, True, True]
    assert [b.get("threadId") for b in bodies] == [None, "X", "X"]
    assert {(b["asin"], b["originUrl"], b["lang"]) for b in bodies} == {
        ("B0TEST0001", "https://www.amazon.com/dp/B0TEST0001", "zh")}


def test_a_failing_second_question_ends_the_query(http_server):
    replies = iter([Response(200, SSE, chunks=[sse('{"text": "a", "threadId": "X"}')]),
                    Response(500, [("Content-Type", "text/plain")], b"down")])
    url = http_server.route("POST", STREAM_PATH, lambda request: next(replies))
    with pytest.raises(HeadlessRufusRequestError) as info:
        ask(af.HeadlessRufusClient(), streaming_url=url, questions=["a", "b", "c"], timeout_seconds=5)
    assert info.value.args == ("Rufus 请求失败: 500",)
    assert len(http_server.requests_to(STREAM_PATH)) == 2


class OwnItems:
    """Base headers that are no dict (a default is handed over unconverted): items() as it likes."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items, outcome", [
    ([["X-List", 5]], [("accept", "*/*"), ("X-List", "5"), ("Cookie", "C"), ("content-type", "application/json")]),
    ([1], (TypeError, "cannot unpack non-iterable int object")),
    ([("a", "b", "c")], (ValueError, r"too many values to unpack \(expected 2\)")),
    (["k"], (ValueError, r"not enough values to unpack \(expected 2, got 1\)")),
    (5, (TypeError, "'int' object is not iterable")),
])
def test_build_headers_unpacks_each_pair(monkeypatch, items, outcome):
    monkeypatch.setattr(af.HeadlessRufusClient._build_headers, "__defaults__", (OwnItems(items), "C"))
    client = af.HeadlessRufusClient()
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=outcome[1]):
            client._build_headers()
    else:
        assert list(client._build_headers().items()) == outcome
