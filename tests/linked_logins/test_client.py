import json
from unittest.mock import MagicMock

import httpx
import pytest

from merxly.auth import AuthError
from merxly.mcp.context import mcp_request
from merxly.shared import linked_logins as ll
from tests.support import Response, free_port

from .conftest import PATH, FakeAuth
from .helpers import KEY, OTHER_KEY, encrypt

Client = ll.IntegrationAccountClient


def account(name, username="user", password="pass", key=KEY):
    return {"name": name, "username": encrypt(username, key), "password": encrypt(password, key)}


# ---- construction -----------------------------------------------------------------


def test_construction_reads_settings_once(ops, monkeypatch):
    client = Client(jwt="t")
    assert type(client.auth_client) is ll.AuthClient
    assert vars(client) == {"auth_client": client.auth_client, "jwt": "t", "session_id": None,
                            "encrypt_key": KEY, "ops_system_url": ops.server.base_url}
    assert list(vars(client)) == ["auth_client", "jwt", "session_id", "encrypt_key", "ops_system_url"]
    monkeypatch.setenv("MERXLY_OPS_URL", "http://127.0.0.1:1")
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", OTHER_KEY)
    client.get_accounts("amazon")
    assert len(ops.requests) == 1 and client.encrypt_key == KEY


def test_given_auth_client_is_used_unchecked(ops):
    given = object()
    assert Client(given).auth_client is given
    assert type(Client(0).auth_client) is ll.AuthClient


@pytest.mark.parametrize("argument, env, default, config, expected", [
    ("arg", "env", "dflt", "file", "arg"),
    ("", "env", "dflt", "file", "env"),
    (None, "", "dflt", "file", "dflt"),
    (None, None, "", "file", "file"),
])
def test_passphrase_precedence(settings, monkeypatch, argument, env, default, config, expected):
    monkeypatch.setenv("MERXLY_OPS_URL", "http://127.0.0.1:9")
    if env is not None:
        monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", env)
    monkeypatch.setattr(ll, "DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY", default)
    settings.write_text(json.dumps({"integration_account_default_key": config}))
    assert Client(FakeAuth(), encrypt_key=argument).encrypt_key == expected


def test_missing_passphrase_fails_clearly_without_showing_secrets(settings, monkeypatch):
    monkeypatch.setenv("MERXLY_OPS_URL", "http://127.0.0.1:9")
    with pytest.raises(RuntimeError, match="INTEGRATION_ACCOUNT_ENCRYPT_KEY.*integration_account_default_key"):
        Client(FakeAuth(), jwt="secret-jwt")


def test_construction_errors_pass_through(settings, monkeypatch):
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", KEY)
    with pytest.raises(RuntimeError, match="ops system URL is not configured"):
        Client(FakeAuth())
    monkeypatch.setattr(ll, "get_ops_system_url", lambda: 42)
    with pytest.raises(AttributeError):
        Client(FakeAuth())
    with pytest.raises(TypeError, match="'jwt' has incorrect type"):
        Client(FakeAuth(), jwt=b"t")


# ---- choice of request authentication ---------------------------------------------

MCP_KEY = {"X-MCP-API-Key": "mcp-key"}


@pytest.mark.parametrize("jwt, session, mcp, headers, cookies, calls", [
    ("jwt", "sid", {}, {"Authorization": "Bearer jwt"}, {"orreryUserToken": "sid"}, []),
    (None, "sid", {}, {"Authorization": "Bearer stored-token"}, {"orreryUserToken": "sid"},
     [("get_token_by_session", "sid", "ops")]),
    ("", "sid", MCP_KEY, {"Authorization": "Bearer stored-token", **MCP_KEY}, {"orreryUserToken": "sid"},
     [("get_token_by_session", "sid", "ops")]),
    ("jwt", None, MCP_KEY, {"Authorization": "Bearer jwt", **MCP_KEY}, {}, []),
    ("jwt", "", {"Authorization": "mcp"}, {"Authorization": "mcp"}, {}, []),
    (None, None, MCP_KEY, MCP_KEY, {}, []),
    ("", "", {"X-MCP-API-Key": "", "Y": "1"},
     {"Authorization": "Bearer stored-token", "X-Stored": "1", "X-MCP-API-Key": "", "Y": "1"},
     {"stored": "cookie"}, [("build_request_auth", "ops")]),
    (None, None, {"x-mcp-api-key": "k"},
     {"Authorization": "Bearer stored-token", "X-Stored": "1", "x-mcp-api-key": "k"},
     {"stored": "cookie"}, [("build_request_auth", "ops")]),
    (None, None, {"Authorization": "mcp"}, {"Authorization": "mcp", "X-Stored": "1"},
     {"stored": "cookie"}, [("build_request_auth", "ops")]),
    ("jwt", "sid", {"Authorization": "mcp"}, {"Authorization": "mcp"}, {"orreryUserToken": "sid"}, []),
])
def test_auth_branches(ops, auth, jwt, session, mcp, headers, cookies, calls):
    client = Client(auth, jwt=jwt, session_id=session)
    with mcp_request(mcp):
        got_headers, got_cookies = client._get_auth()
    assert (got_headers, got_cookies) == (headers, cookies)
    assert auth.calls == calls


@pytest.mark.parametrize("token, header", [(12345, "Bearer 12345"), (None, "Bearer None"), ("", "Bearer ")])
def test_session_token_is_formatted_as_text(ops, token, header):
    headers, _ = Client(FakeAuth(token), session_id="sid")._get_auth()
    assert headers == {"Authorization": header}


def test_api_key_branch_returns_the_mcp_headers_themselves(ops, auth, monkeypatch):
    mcp = {"X-MCP-API-Key": "k", "X-Trace": "1"}
    monkeypatch.setattr(ll, "get_mcp_request_headers", lambda: mcp)
    headers, cookies = Client(auth)._get_auth("other")
    assert headers is mcp and headers == {"X-MCP-API-Key": "k", "X-Trace": "1"}
    assert cookies == {} and auth.calls == []
    # the alias reaches only the AuthClient calls
    mcp.clear()
    Client(auth)._get_auth("other")
    assert auth.calls == [("build_request_auth", "other")]


@pytest.mark.parametrize("value, expected", [
    ("k", True), ("", False), (None, False), (0, False), ([1], True)])
def test_has_mcp_api_key(value, expected):
    assert ll._has_mcp_api_key({"X-MCP-API-Key": value}) is expected
    assert ll._has_mcp_api_key({"x-mcp-api-key": "k"}) is False


@pytest.mark.parametrize("headers", [None, type("D", (dict,), {})({"X-MCP-API-Key": "k"}), []])
def test_has_mcp_api_key_wants_an_exact_dict(headers):
    with pytest.raises(TypeError):
        ll._has_mcp_api_key(headers)


def test_auth_collaborator_errors_pass_through(ops, monkeypatch):
    class Broken(FakeAuth):
        def build_request_auth(self, alias):
            return ({},)

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Client(Broken())._get_auth()
    monkeypatch.setattr(ll, "get_mcp_request_headers", lambda: ["not", "a", "dict"])
    with pytest.raises(TypeError):  # the API-key test refuses what is not a dict
        Client(FakeAuth())._get_auth()


def test_session_token_is_asked_for_on_every_fetch(ops, auth):
    client = Client(auth, session_id="sid-1")
    client.get_accounts("amazon")
    client.get_accounts("amazon")
    assert auth.calls == [("get_token_by_session", "sid-1", "ops")] * 2
    for request in ops.requests:
        assert request.header("Authorization") == "Bearer stored-token"
        assert request.header("Cookie") == "orreryUserToken=sid-1"


def test_api_key_request_carries_only_the_mcp_headers(ops, auth):
    with mcp_request({"X-MCP-API-Key": "mcp-secret", "X-Request-Id": "r1"}):
        Client(auth).get_accounts("amazon")
    [request] = ops.requests
    assert request.header("X-MCP-API-Key") == "mcp-secret" and request.header("X-Request-Id") == "r1"
    assert request.header("Authorization") is None and request.header("Cookie") is None
    assert auth.calls == []


def test_stored_credentials_from_the_real_auth_client(ops, monkeypatch):
    monkeypatch.setenv("MERXLY_OPS_TOKEN", "ops-token")
    Client().get_accounts("amazon")
    monkeypatch.setenv("MERXLY_OPS_SESSION_ID", "ops-session")
    Client().get_accounts("amazon")
    first, second = ops.requests
    assert first.header("Authorization") == second.header("Authorization") == "Bearer ops-token"
    assert first.header("Cookie") is None
    assert second.header("Cookie") == "orreryUserToken=ops-session"
    with pytest.raises(AuthError, match="unknown session"):
        Client(session_id="someone-else").get_accounts("amazon")
    assert len(ops.requests) == 2


# ---- fetching the accounts -----------------------------------------------------


def test_accounts_are_fetched_and_decrypted(ops, auth):
    ops.reply({
        "platform": "  Amazon  ",
        "default_account": " 店铺B ",
        "accounts": [
            account(" 店铺A ", "a@example.com", "密码A"),
            "not an object",
            {"name": "no secrets"},
            {"name": "  ", "username": "!!", "password": "!!"},           # skipped before any decryption
            {"name": "blank password", "username": "!!", "password": " \t"},
            {"name": None, "username": "!!", "password": "!!"},
            dict(account("店铺B", "b", "p2"), extra="ignored"),
            {"name": 123, "username": " " + encrypt("u3") + "\n", "password": encrypt("p3")},
        ],
        "other": "ignored",
    }, message="ok")
    bundle = Client(auth, jwt="jwt").get_accounts("amazon")
    assert type(bundle) is ll.IntegrationAccountBundle
    assert bundle.platform == "Amazon" and bundle.default_account == "店铺B"
    assert bundle.accounts == (
        ll.IntegrationAccountRecord("店铺A", "a@example.com", "密码A"),
        ll.IntegrationAccountRecord("店铺B", "b", "p2"),
        ll.IntegrationAccountRecord("123", "u3", "p3"))
    assert type(bundle.accounts) is tuple
    [request] = ops.requests
    assert (request.method, request.path, request.args) == ("GET", PATH, {"platform": ["amazon"]})


def test_fetch_takes_the_pair_of_its_own_auth_method(ops):
    client, seen = Client(FakeAuth(), jwt="j"), []
    client._get_auth = lambda *args, **kwargs: seen.append((args, kwargs)) or [{"X-Own": "1"}, {"c": "v"}]
    client.get_accounts("amazon")
    [request] = ops.requests
    assert seen == [(("ops",), {})]
    assert request.header("X-Own") == "1" and request.header("Cookie") == "c=v"
    client._get_auth = lambda alias: ({},)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        client.get_accounts("amazon")
    assert len(ops.requests) == 1


def test_request_is_one_get_with_a_twenty_second_timeout(ops, auth, monkeypatch):
    seen = []

    class RecordingHttpx:
        def get(self, *args, **kwargs):
            seen.append((args, list(kwargs), kwargs["timeout"]))
            return httpx.get(*args, **kwargs)

    monkeypatch.setattr(ll, "httpx", RecordingHttpx())
    Client(auth, jwt="j").get_accounts("ebay & co/?#")
    assert seen == [((ops.server.base_url + PATH,), ["params", "headers", "cookies", "timeout"], 20)]
    assert ops.requests[0].args == {"platform": ["ebay & co/?#"]}


@pytest.mark.parametrize("sent, argument, expected", [
    (None, "amazon", "amazon"),
    ("", "  amazon ", "amazon"),
    (0, "   ", "   "),
    (None, "", ""),
    (" Shopee ", "shopee", "Shopee"),
    (7, "x", "7"),
    ("   ", "  x ", "  x "),
])
def test_bundle_platform(ops, auth, sent, argument, expected):
    ops.reply({"platform": sent})
    bundle = Client(auth, jwt="j").get_accounts(argument)
    assert bundle.platform == expected and bundle.accounts == ()
    assert ops.requests[-1].args == {"platform": [argument]}


@pytest.mark.parametrize("data, default", [
    ({"default_account": "   "}, None),
    ({"default_account": None, "accounts": None}, None),
    ({"default_account": "nobody", "accounts": []}, "nobody"),
    ({"default_account": 0, "accounts": 0}, None),
])
def test_empty_accounts_and_default(ops, auth, data, default):
    ops.reply(data)
    bundle = Client(auth, jwt="j").get_accounts("amazon")
    assert (bundle.default_account, bundle.accounts) == (default, ())


@pytest.mark.parametrize("body", [{"code": 0}, {"code": 0, "data": None}, {"code": 0, "data": [1]},
                                  {"code": 0, "data": "x"}])
def test_missing_data_object(ops, auth, body):
    ops.answer = Response.json(body)
    with pytest.raises(ll.IntegrationAccountBadJsonError, match="^集成账号接口返回缺少 data 对象$"):
        Client(auth, jwt="j").get_accounts("amazon")


def test_data_and_accounts_claiming_to_be_dicts_are_read(ops, auth, monkeypatch):
    # isinstance(x, dict) honours __class__, as MagicMock(spec=dict) sets it.
    def claiming(real):
        proxy = MagicMock(spec=dict)
        proxy.get.side_effect = real.get
        return proxy

    data = claiming({"platform": "P", "accounts": [claiming(account("A", "u", "p")), "skipped"]})
    monkeypatch.setattr(ll, "parse_remote_response", lambda *args, **kwargs: {"data": data})
    bundle = Client(auth, jwt="j").get_accounts("amazon")
    assert (bundle.platform, bundle.accounts) == ("P", (ll.IntegrationAccountRecord("A", "u", "p"),))


def test_accounts_that_cannot_be_walked(ops, auth):
    ops.reply({"accounts": 5})
    with pytest.raises(TypeError, match="not iterable"):
        Client(auth, jwt="j").get_accounts("amazon")


def test_one_bad_field_fails_the_whole_call(ops, auth):
    ops.reply({"accounts": [account("A"), account("B", password="p", key=OTHER_KEY)]})
    with pytest.raises(ll.IntegrationAccountBadJsonError, match="解密失败") as info:
        Client(auth, jwt="j").get_accounts("amazon")
    assert KEY not in str(info.value) and OTHER_KEY not in str(info.value)
    ops.reply({"accounts": [{"name": "A", "username": "密文", "password": "x"}]})
    with pytest.raises(ll.IntegrationAccountBadJsonError, match="不是有效的 base64"):
        Client(auth, jwt="j").get_accounts("amazon")


def test_user_name_is_decrypted_before_password_with_the_current_key(ops, auth, monkeypatch):
    calls = []
    monkeypatch.setattr(ll, "decrypt_integration_account_value", lambda text, key: calls.append((text, key)) or "plain")
    monkeypatch.setattr(ll, "IntegrationAccountRecord", lambda **fields: fields)
    ops.reply({"accounts": [{"name": "A", "username": " U ", "password": "P"}]})
    client = Client(auth, jwt="j")
    client.encrypt_key = "changed"
    bundle = client.get_accounts("amazon")
    assert calls == [("U", "changed"), ("P", "changed")]
    assert bundle.accounts == ({"name": "A", "username": "plain", "password": "plain"},)


@pytest.mark.parametrize("answer, error, attrs", [
    (Response.json({"message": "boom"}, status=500), ll.IntegrationAccountHttpError, {"status_code": 500}),
    (Response.json({"code": 40100, "message": "登录已过期"}), ll.IntegrationAccountBusinessError,
     {"business_code": 40100}),
    (Response(200, [("Content-Type", "application/json")], b"{not json"), ll.IntegrationAccountBadJsonError, {}),
    (Response.json([1, 2]), ll.IntegrationAccountBadJsonError, {}),
])
def test_remote_failures_are_coded(ops, auth, answer, error, attrs):
    ops.answer = answer
    with pytest.raises(error) as info:
        Client(auth, jwt="j").get_accounts("amazon")
    assert type(info.value) is error
    for name, value in attrs.items():
        assert getattr(info.value, name) == value
    assert info.value.to_dict()["code"] == error.code


def test_connection_errors_pass_through(settings, monkeypatch, auth):
    monkeypatch.setenv("MERXLY_OPS_URL", f"http://127.0.0.1:{free_port()}/")
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", KEY)
    with pytest.raises(httpx.ConnectError):
        Client(auth, jwt="j").get_accounts("amazon")


def test_platform_must_be_exact_text(ops, auth):
    client = Client(auth, jwt="j")
    for bad in (None, 1, type("S", (str,), {})("amazon")):
        with pytest.raises(TypeError, match="'platform' has incorrect type"):
            client.get_accounts(bad)
    assert ops.requests == []
