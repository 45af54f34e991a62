"""A header value that httpx would refuse is named in the error, never shown."""
import logging

import httpx
import pytest

import merxly.amazon_rufus.services.answer_fetch as af
from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
from tests.support import assert_not_shown

from .conftest import make_seed

SECRET = "session-token=Zk93-secret-Qa"
REFUSED = "Rufus 请求失败: Illegal header value for {} (value not shown)"


@pytest.mark.parametrize("cookie, headers, named", [
    (f"{SECRET}\n; ubid=1", None, "'Cookie'"),                     # a line break pasted in
    (f"a=1\r\n{SECRET}", None, "'Cookie'"),
    (f"{SECRET}; name=Jürgen", None, "'Cookie'"),                  # not ASCII: httpx's UnicodeEncodeError
    ("a=1", {"x-amz-rufus-token": f"{SECRET}\t\n"}, "'x-amz-rufus-token'"),
    ("a=1", {"anti-csrftoken-a2z": f"{SECRET}\x00"}, "'anti-csrftoken-a2z'"),
])
def test_query_names_the_refused_header(stream_route, http_server, caplog, cookie, headers, named):
    caplog.set_level(logging.DEBUG)
    url = stream_route()
    with pytest.raises(HeadlessRufusRequestError) as info:
        af.HeadlessRufusClient().query(streaming_url=url, seed=make_seed(), questions=["q"], cookie=cookie,
                                       headers=headers, payload_template=None, timeout_seconds=5)
    error = info.value
    assert error.args == (REFUSED.format(named),)
    assert error.__cause__ is None and error.__context__ is None
    assert_not_shown([SECRET], error, caplog)
    assert http_server.requests == []


@pytest.mark.parametrize("value", [f" {SECRET}", f"{SECRET} ", f"{SECRET}\r", b"tok\n" + SECRET.encode()])
def test_post_names_the_refused_cookie(stream_route, value):
    url = stream_route()
    headers = {"accept": "*/*", "Cookie": value}
    with pytest.raises(HeadlessRufusRequestError) as info:
        af.HeadlessRufusClient()._post_rufus(url=url, headers=headers, payload={}, timeout_seconds=5)
    assert info.value.args == (REFUSED.format("'Cookie'"),) and info.value.__context__ is None
    assert_not_shown([SECRET], info.value)


# Values at the edge of what h11 accepts: the replay refuses exactly those that httpx refuses.
EDGE_VALUES = ["", "a b\tc", "a\x01b", "a\x7fb", "~!#", b"\x80\xff", b"", "a\x0bb", "a\x0cb", "\ta",
               "a  ", "a\nb", b"a\x00", "é", "\u2028"]


@pytest.mark.parametrize("value", EDGE_VALUES, ids=[repr(v) for v in EDGE_VALUES])
def test_refusal_matches_httpx(stream_route, value):
    url = stream_route()
    try:
        with httpx.Client(timeout=5) as client:
            client.post(url, headers={"x-v": value}, content=b"{}")
        httpx_refuses = False
    except (httpx.LocalProtocolError, UnicodeEncodeError):
        httpx_refuses = True
    try:
        af.HeadlessRufusClient()._post_rufus(url=url, headers={"x-v": value}, payload={}, timeout_seconds=5)
        refused = False
    except HeadlessRufusRequestError as error:
        assert error.args == (REFUSED.format("'x-v'"),)
        refused = True
    assert refused == httpx_refuses

