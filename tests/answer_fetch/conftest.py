import pytest

from merxly.amazon_rufus.domain.models import AnswerData, SeedRequestRecord
from tests.support.httpserver import Response

STREAM_PATH = "/rufus/cl/streaming"
SSE = [("Content-Type", "text/event-stream; charset=utf-8")]


def make_seed(body='{"question": "", "threadId": "old", "lang": "zh"}', **fields) -> SeedRequestRecord:
    values = dict(request_url="https://www.amazon.com/rufus/cl/streaming?tabId=7",
                  request_headers={"x-seed": "1"}, request_body=body,
                  page_url="https://www.amazon.com/dp/B0TEST0001", tab_id="7",
                  asin="B0TEST0001", country="US", captured_at=1_700_000_000_000)
    values.update(fields)
    return SeedRequestRecord(**values)


def sse(*events) -> bytes:
    """An event stream of the given JSON texts, one ``data:`` event each."""
    return "".join(f"data: {e}\n\n" for e in events).encode()


class RecordingReplay:
    """Stand-in payload builder: records its calls, returns a fresh dict."""

    def __init__(self):
        self.calls = []

    def build_payload(self, template_text, question, thread_id, asin, *, origin_url):
        self.calls.append((template_text, question, thread_id, asin, origin_url))
        return {"question": question, "threadId": thread_id}


class ScriptedParser:
    """Stand-in parser: answers with the next scripted thread id."""

    def __init__(self, thread_ids):
        self.thread_ids = list(thread_ids)
        self.texts = []

    def parse(self, raw_text):
        self.texts.append(raw_text)
        return AnswerData(text=raw_text, thread_id=self.thread_ids.pop(0))


@pytest.fixture
def stream_route(http_server):
    """``stream_route(response)`` serves ``response`` at the Rufus path; returns its URL."""
    def route(response=None):
        if response is None:
            response = Response(200, SSE, chunks=[sse('{"text": "ok"}')])
        return http_server.route("POST", STREAM_PATH, response)
    return route
