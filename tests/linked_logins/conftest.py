import pytest

from merxly.shared import linked_logins as ll
from tests.support import Response

from .helpers import KEY

PATH = "/api/v1/linked-logins"


class FakeAuth:
    """Stand-in AuthClient recording what it is asked."""

    def __init__(self, token="stored-token"):
        self.calls = []
        self.token = token

    def get_token_by_session(self, session_id, alias):
        self.calls.append(("get_token_by_session", session_id, alias))
        return self.token

    def build_request_auth(self, alias):
        self.calls.append(("build_request_auth", alias))
        return {"Authorization": f"Bearer {self.token}", "X-Stored": "1"}, {"stored": "cookie"}


@pytest.fixture
def settings(tmp_path, monkeypatch):
    """No settings file, no credentials or passphrase from the real environment."""
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(tmp_path / "config.json"))
    for name in ("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY",
                 "MERXLY_OPS_URL", "MERXLY_OPS_TOKEN", "MERXLY_OPS_SESSION_ID"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(ll, "DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY", "")
    return tmp_path / "config.json"


class Ops:
    """The loopback server as the ops system; ``answer`` is what the next requests get."""

    def __init__(self, server):
        self.server = server
        self.answer = Response.json({"code": 0, "data": {"accounts": []}})
        server.route("GET", PATH, lambda request: self.answer)

    def reply(self, data=None, **body):
        body.setdefault("code", 0)
        if data is not None:
            body["data"] = data
        self.answer = Response.json(body)

    @property
    def requests(self):
        return self.server.requests_to(PATH)


@pytest.fixture
def ops(http_server, settings, monkeypatch):
    monkeypatch.setenv("MERXLY_OPS_URL", http_server.base_url + "///")
    monkeypatch.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", KEY)
    return Ops(http_server)


@pytest.fixture
def auth():
    return FakeAuth()
