"""The Rufus road across both modules: the seed request captured from a product
page in real Chromium, then replayed per question without the browser."""
import json

from merxly.amazon_rufus.domain.models import AnswerData, SeedRequestRecord
from merxly.amazon_rufus.services import answer_fetch, browser
from tests.support.httpserver import Response

from .conftest import SSE, STREAM_PATH

PAGE_QUESTION = "页面自带的问题"

# The product page asks Rufus as Amazon's would: a POST of the seed body to the
# streaming path, sent while the page loads, with the page's cookie.
PRODUCT_PAGE = """<!doctype html><meta charset="utf-8"><title>商品</title><h1>露营灯</h1>
<script>
fetch("/rufus/cl/streaming?tabId=tab-9&lang=zh", {
  method: "POST", credentials: "include",
  headers: {"content-type": "application/json", "x-amz-rufus-csrf": "tok-1"},
  body: JSON.stringify({question: "%s", threadId: "seed-thread", lang: "zh_CN"})
});
</script>""" % PAGE_QUESTION


def test_captured_seed_request_is_replayed_per_question(chromium, http_server):
    page_url = http_server.page("/dp/b0camp0001", PRODUCT_PAGE,
                                headers=[("Set-Cookie", "session-id=e2e-123; Path=/"),
                                         ("Set-Cookie", "ubid-main=u-9; Path=/")])
    replies = iter([("露营灯可以防水。", "thread-A"), ("续航十小时。", None), ("有三档亮度。", "thread-B")])

    def rufus(request):
        if request.json().get("question") == PAGE_QUESTION:  # a page's own request
            return Response(200, SSE, chunks=[b"data: {}\n\n"])
        text, thread_id = next(replies)
        event = {"text": text, **({"threadId": thread_id} if thread_id else {})}
        line = f"data: {json.dumps(event, ensure_ascii=False)}\n\n".encode()
        return Response(200, SSE, chunks=[line[:7], line[7:20], line[20:]], pause=0.02)

    http_server.route("POST", STREAM_PATH, rufus)

    service = browser.BrowserAttachService()
    seed = service.capture_seed_request(asin=" b0camp0001 ", country="us", page_url=page_url,
                                        cdp_url=chromium.cdp_url, timeout_seconds=5)
    assert isinstance(seed, SeedRequestRecord)
    assert seed.request_url == http_server.url(STREAM_PATH + "?tabId=tab-9&lang=zh")
    assert (seed.asin, seed.country, seed.tab_id, seed.page_url) == ("B0CAMP0001", "US", "tab-9", page_url)
    assert json.loads(seed.request_body)["threadId"] == "seed-thread"

    state = service.capture_storage_state(marketplace_url=page_url, cdp_url=chromium.cdp_url, timeout_seconds=5)
    cookie = "; ".join(f"{c['name']}={c['value']}" for c in state["cookies"])
    assert "session-id=e2e-123" in cookie

    questions = ["防水吗？", "续航多久？", "亮度几档？"]
    answers = answer_fetch.HeadlessRufusClient().query(
        streaming_url=seed.request_url, seed=seed, questions=questions, cookie=f"  {cookie} ",
        headers=seed.request_headers, payload_template=None, timeout_seconds=5)

    assert all(isinstance(a, AnswerData) for a in answers)
    assert [(a.text, a.thread_id) for a in answers] == [
        ("露营灯可以防水。", "thread-A"), ("续航十小时。", None), ("有三档亮度。", "thread-B")]

    # The pages' own requests may still be arriving: only the replayed ones count.
    sent = [r for r in http_server.requests_to(STREAM_PATH, "POST") if r.json()["question"] in questions]
    assert len(sent) == 3
    for request, question in zip(sent, questions):
        assert request.query == "tabId=tab-9&lang=zh"
        assert request.header_values("cookie") == [cookie]
        assert request.header("x-amz-rufus-csrf") == "tok-1"
        body = json.loads(request.body.decode("utf-8"))
        assert (body["question"], body["lang"], body["asin"], body["originUrl"]) == (
            question, "zh_CN", "B0CAMP0001", page_url)
        assert question.encode() in request.body
    assert [json.loads(r.body).get("threadId") for r in sent] == [None, "thread-A", "thread-A"]
