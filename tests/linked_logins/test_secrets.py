"""No credential, passphrase or password in an error of the client or in a log line."""
import logging

import httpx
import pytest

from merxly.mcp.context import mcp_request
from merxly.shared import linked_logins as ll
from tests.support import assert_not_shown

from .conftest import FakeAuth
from .helpers import encrypt, encrypt_bytes

TOKEN = "tok-7f3a9c-secret"
SID = "sid-51be04-secret"
API_KEY = "mcp-key-e0c2-secret"
AUTHORIZATION = "'Authorization'"
SESSION_COOKIE = "'Cookie': cookie 'orreryUserToken'"


# (case, client arguments, FakeAuth token, MCP headers, environment, the header named)
PASTES = [
    ("jwt, trailing space", {"jwt": TOKEN + " "}, None, {}, {}, AUTHORIZATION),
    ("jwt, trailing tab", {"jwt": TOKEN + "\t"}, None, {}, {}, AUTHORIZATION),
    ("jwt, trailing CR LF", {"jwt": TOKEN + "\r\n"}, None, {}, {}, AUTHORIZATION),
    ("session id with jwt, trailing CR", {"jwt": "j", "session_id": SID + "\r"}, None, {}, {}, SESSION_COOKIE),
    ("session id, trailing LF", {"session_id": SID + "\n"}, "t", {}, {}, SESSION_COOKIE),
    ("token of the session, trailing LF", {"session_id": SID}, TOKEN + "\n", {}, {}, AUTHORIZATION),
    ("MCP API key, trailing space", {}, None, {"X-MCP-API-Key": API_KEY + " "}, {}, "'X-MCP-API-Key'"),
    ("stored token, trailing LF", {}, None, {}, {"MERXLY_OPS_TOKEN": TOKEN + "\n"}, AUTHORIZATION),
    ("stored session id, trailing space", {}, None, {},
     {"MERXLY_OPS_TOKEN": "t", "MERXLY_OPS_SESSION_ID": SID + " "}, SESSION_COOKIE),
]


@pytest.mark.parametrize("arguments, token, mcp, env, named", [p[1:] for p in PASTES], ids=[p[0] for p in PASTES])
def test_refused_credential_is_named_not_shown(ops, monkeypatch, caplog, arguments, token, mcp, env, named):
    caplog.set_level(logging.DEBUG)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    client = ll.IntegrationAccountClient(FakeAuth(token) if token else None, **arguments)
    with mcp_request(mcp), pytest.raises(httpx.LocalProtocolError) as info:
        client.get_accounts("amazon")
    error = info.value
    assert str(error) == f"Illegal header value for {named} (value not shown)"
    assert error.__cause__ is None and error.__context__ is None
    assert_not_shown([TOKEN, SID, API_KEY], error, caplog)
    assert ops.requests == []


def test_accepted_credentials_still_go_out(ops, auth):
    # Spaces inside a value are no paste error: h11 sends them.
    ll.IntegrationAccountClient(auth, jwt="a b", session_id="s\tt").get_accounts("amazon")
    [request] = ops.requests
    assert request.header("Authorization") == "Bearer a b" and request.header("Cookie") == "orreryUserToken=s\tt"


def test_password_that_is_not_utf8_is_not_shown(ops, auth):
    plain = "hunter2-secret"
    password = encrypt_bytes(plain.encode() + b"\xff\xfe")
    ops.reply({"accounts": [{"name": "A", "username": encrypt("u"), "password": password}]})
    with pytest.raises(ll.IntegrationAccountBadJsonError, match="^集成账号字段解密失败，请检查密钥或密文$") as info:
        ll.IntegrationAccountClient(auth, jwt="j").get_accounts("amazon")
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert_not_shown([plain], info.value)
