"""No ops credential in an error of the lookup or in a log line."""
import logging

import httpx
import pytest

import merxly.asin_data.services.sheet_links as sl
from merxly.mcp.context import mcp_request
from tests.support import assert_not_shown

PATH = "/dataMetrics/v1/asin-sheet-links"
TOKEN = "tok-2c81d-secret"
SID = "sid-9ae47-secret"
API_KEY = "mcp-key-44b1-secret"


@pytest.mark.parametrize("token, session_id, mcp, named", [
    (TOKEN + " ", SID, {}, "'Authorization'"),
    (TOKEN + "\t", SID, {}, "'Authorization'"),
    (TOKEN + "\r", SID, {}, "'Authorization'"),
    (TOKEN + "\n", SID, {}, "'Authorization'"),
    (TOKEN, SID + "\n", {}, "'Cookie': cookie 'orreryUserToken'"),
    (TOKEN, SID, {"X-MCP-API-Key": API_KEY + "\r\n"}, "'X-MCP-API-Key'"),
])
def test_refused_credential_is_named_not_shown(http_server, monkeypatch, caplog, token, session_id, mcp, named):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("MERXLY_CONFIG_FILE", "/nonexistent/merxly-config.json")
    monkeypatch.setenv("MERXLY_OPS_TOKEN", token)
    monkeypatch.setenv("MERXLY_OPS_SESSION_ID", session_id)
    http_server.route("GET", PATH, lambda request: pytest.fail("the request went out"))
    client = sl.AsinReportFileClient(ops_url=http_server.base_url)
    with mcp_request(mcp), pytest.raises(httpx.LocalProtocolError) as info:
        client.fetch(asin="B01", site="US")
    error = info.value
    assert str(error) == f"Illegal header value for {named} (value not shown)"
    assert error.__cause__ is None and error.__context__ is None
    assert_not_shown([TOKEN, SID, API_KEY], error, caplog)
    assert http_server.requests == []
