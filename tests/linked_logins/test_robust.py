import httpx
import pytest

from merxly.shared import linked_logins as ll
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of, only_python_errors

from .conftest import FakeAuth
from .helpers import KEY, OTHER_KEY, encrypt

ANSWER = {"code": 0, "data": {"platform": "amazon", "default_account": "A", "accounts": [
    {"name": "A", "username": encrypt("user"), "password": encrypt("密码")},
    {"name": "", "username": "x", "password": "y"}, 3]}}


class OfflineHttpx:
    """Answers every GET itself with a real httpx response: no socket is opened."""

    def __init__(self, answer=ANSWER):
        self.answer = answer

    def get(self, url, **kwargs):
        return httpx.Response(200, json=self.answer, request=httpx.Request("GET", url))


@pytest.fixture
def offline(monkeypatch, tmp_path):
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(tmp_path / "config.json"))
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", KEY)
    monkeypatch.setattr(ll, "get_ops_system_url", lambda: "http://127.0.0.1:9/")
    monkeypatch.setattr(ll, "httpx", OfflineHttpx())


def make_client():
    return ll.IntegrationAccountClient(FakeAuth(), jwt="j")


CALLABLES = callables_of(ll, instances={ll.IntegrationAccountClient: make_client})


def test_every_callable_is_covered():
    assert {"decrypt_integration_account_value", "_has_mcp_api_key", "IntegrationAccountClient",
            "IntegrationAccountClient.__init__", "IntegrationAccountClient().get_accounts",
            "IntegrationAccountClient()._get_auth", "IntegrationAccountHttpError.__init__",
            "IntegrationAccountBusinessError.__init__", "IntegrationAccountRecord"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(offline, name):
    assert_only_python_errors(CALLABLES[name])


def test_arbitrary_answers_give_python_errors(offline, monkeypatch):
    from hypothesis import given, settings, strategies as st
    from tests.support.robust import arbitrary

    fields = st.one_of(arbitrary, st.sampled_from([encrypt("u"), encrypt("p", OTHER_KEY), "", " "]))
    accounts = st.one_of(arbitrary, st.lists(st.one_of(arbitrary, st.fixed_dictionaries(
        {"name": fields, "username": fields, "password": fields})), max_size=4))
    data = st.one_of(arbitrary, st.fixed_dictionaries(
        {"accounts": accounts, "platform": arbitrary, "default_account": arbitrary}))
    payload = {}
    monkeypatch.setattr(ll, "parse_remote_response", lambda response, **classes: payload)
    client = make_client()

    @settings(deadline=None)
    @given(data)
    def check(value):
        payload["data"] = value
        with only_python_errors():
            client.get_accounts("amazon")

    check()


def test_repeated_calls_do_not_leak(offline, monkeypatch):
    decrypt = ll.decrypt_integration_account_value
    good, wrong, short, not_b64 = encrypt("user"), encrypt("x", OTHER_KEY), "QUJD", "密"
    key, mcp = KEY, {"X-MCP-API-Key": "k"}
    session_client = ll.IntegrationAccountClient(FakeAuth(), session_id="sid")
    stored_client = ll.IntegrationAccountClient(FakeAuth())
    client = make_client()

    def calls():
        decrypt(good, key)
        for args in ((wrong, key), (short, key), (not_b64, key), (None, key), (good,)):
            try:
                decrypt(*args)
            except (TypeError, ValueError):
                pass
        ll._has_mcp_api_key(mcp)
        ll.IntegrationAccountHttpError(502.5, "m")
        ll.IntegrationAccountBusinessError("E", "m")
        try:
            ll.IntegrationAccountHttpError("x", "m")
        except TypeError:
            pass
        session_client._get_auth()
        stored_client._get_auth("ops")

    assert_no_leak(calls, good, wrong, short, not_b64, key, mcp, n=100_000 // 8)

    assert client.get_accounts("amazon").accounts == (ll.IntegrationAccountRecord("A", "user", "密码"),)
    # httpx's URL handling keeps a few blocks of its own now and then; the
    # fetch path is measured without it.
    monkeypatch.setattr(ll, "httpx", type("Stub", (), {"get": staticmethod(lambda url, **kwargs: url)})())
    monkeypatch.setattr(ll, "parse_remote_response", lambda response, **classes: ANSWER)

    def fetches():
        client.get_accounts("amazon")
        try:
            client.get_accounts(None)
        except TypeError:
            pass

    assert_no_leak(fetches, client, n=10_000)


def _own_get_auth(client):
    client._get_auth = client.get_accounts


def _headers_from_own_auth(client):
    ll.get_mcp_request_headers = client._get_auth


@pytest.mark.parametrize("rebind", [_own_get_auth, _headers_from_own_auth])
def test_rebound_cycles_end_in_recursion_error(offline, monkeypatch, rebind):
    # A cycle made only of this module's functions has no Python frame in it.
    monkeypatch.setattr(ll, "get_mcp_request_headers", ll.get_mcp_request_headers)
    client = make_client()
    rebind(client)
    with pytest.raises(RecursionError):
        client.get_accounts("amazon")
