import logging
import sys
import types

import pytest

from merxly.skills.marketplace import call_tally

CLIENT_MODULE = "merxly.skills.marketplace.client"
USAGE_PATH = "/api/v1/usage/batch"


@pytest.fixture
def id_file(tmp_path, monkeypatch):
    """The client-id file moved into a temporary home that does not exist yet."""
    path = tmp_path / "home" / ".merxly" / "client_id"
    monkeypatch.setattr(call_tally, "_CLIENT_ID_FILE", path)
    return path


class FakeClientModule(types.ModuleType):
    """Stand-in for the marketplace client module: records every client made
    and every batch_usage call; ``fail`` is raised from batch_usage when set."""

    def __init__(self):
        super().__init__(CLIENT_MODULE)
        self.made = []
        self.batches = []
        self.fail = None
        module = self

        class MarketplaceClient:
            def __init__(self):
                module.made.append(self)

            def batch_usage(self, *args, **kwargs):
                module.batches.append((args, kwargs))
                if module.fail is not None:
                    raise module.fail
                return "ignored"

        self.MarketplaceClient = MarketplaceClient


@pytest.fixture
def fake_client(monkeypatch):
    fake = FakeClientModule()
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, fake)
    return fake


@pytest.fixture
def marketplace(http_server, monkeypatch, tmp_path):
    """The loopback server as the configured marketplace, accepting usage batches."""
    from tests.support import Response
    http_server.route("POST", USAGE_PATH, Response.json({"ok": True}))
    monkeypatch.setenv("MERXLY_CONFIG_FILE", str(tmp_path / "no-config.json"))
    monkeypatch.setenv("MERXLY_SKILLS_MARKETPLACE_URL", http_server.base_url)
    return http_server


@pytest.fixture
def tally_log(caplog):
    caplog.set_level(logging.DEBUG, logger=call_tally.__name__)
    return caplog
