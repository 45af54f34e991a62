import datetime as dt
import logging
import re
import sys

import pytest

from merxly.skills.marketplace import call_tally
from tests.call_tally.conftest import CLIENT_MODULE, USAGE_PATH
from tests.support import Response

USED_AT = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00")


def test_record_sends_one_record_through_a_new_client(fake_client, id_file, tally_log):
    tally = call_tally.CallTally()
    assert tally.record("alice@trend-scout", "cid-1") is None
    assert tally.record("bob@x", client_id="cid-2") is None
    assert len(fake_client.made) == 2 and fake_client.made[0] is not fake_client.made[1]
    (args, kwargs), _ = fake_client.batches
    assert kwargs == {} and type(args[0]) is list and len(args[0]) == 1
    record = args[0][0]
    assert list(record) == ["identifier", "used_at", "client_id"]
    assert record["identifier"] == "alice@trend-scout" and record["client_id"] == "cid-1"
    assert USED_AT.fullmatch(record["used_at"])
    sent = dt.datetime.fromisoformat(record["used_at"])
    assert abs((dt.datetime.now(dt.timezone.utc) - sent).total_seconds()) < 5
    assert not id_file.parent.exists()  # a given client id leaves the file alone
    assert [(r.levelno, r.getMessage()) for r in tally_log.records] == [
        (logging.DEBUG, "使用上报成功: alice@trend-scout"), (logging.DEBUG, "使用上报成功: bob@x")]


@pytest.mark.parametrize("given", [None, ""])
def test_missing_client_id_comes_from_the_file(fake_client, id_file, given):
    call_tally.CallTally().record("", given)
    saved = id_file.read_text()
    assert fake_client.batches[-1][0][0][0] == {"identifier": "", "used_at": fake_client.batches[-1][0][0][0]["used_at"],
                                               "client_id": saved}
    call_tally.get_reporter().record("again")
    assert fake_client.batches[-1][0][0][0]["client_id"] == saved


def test_names_are_read_at_each_call(fake_client, monkeypatch):
    monkeypatch.setattr(call_tally, "_get_client_id", lambda: "rebound")
    seen = []
    monkeypatch.setattr(call_tally, "_logger", type("L", (), {"debug": lambda self, *a: seen.append(a)})())
    call_tally.CallTally().record("x")
    assert fake_client.batches[0][0][0][0]["client_id"] == "rebound"
    assert seen == [("使用上报成功: %s", "x")]


def test_real_client_posts_to_the_loopback_marketplace(marketplace, id_file, tally_log):
    call_tally.CallTally().record("alice@trend-scout", "cid-9")
    (request,) = marketplace.requests_to(USAGE_PATH, "POST")
    (record,) = request.json()["records"]
    assert list(record) == ["identifier", "used_at", "client_id"]
    assert (record["identifier"], record["client_id"]) == ("alice@trend-scout", "cid-9")
    assert [r.levelno for r in tally_log.records] == [logging.DEBUG]


def _missing_module(monkeypatch, marketplace):
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, None)  # import raises ImportError


def _refusing(monkeypatch, marketplace):
    marketplace.route("POST", USAGE_PATH, Response.json({"error": "nope"}, status=503))


def _unreachable(monkeypatch, marketplace):
    from tests.support import free_port
    monkeypatch.setenv("MERXLY_SKILLS_MARKETPLACE_URL", f"http://127.0.0.1:{free_port()}")


def _unconfigured(monkeypatch, marketplace):
    monkeypatch.delenv("MERXLY_SKILLS_MARKETPLACE_URL")


@pytest.mark.parametrize("failure", [_missing_module, _refusing, _unreachable, _unconfigured])
def test_every_failure_is_one_warning_and_swallowed(failure, marketplace, monkeypatch, id_file, tally_log):
    failure(monkeypatch, marketplace)
    assert call_tally.CallTally().record("alice@trend-scout", "secret-cid") is None
    (warning,) = tally_log.records
    assert warning.levelno == logging.WARNING
    assert warning.msg == "使用上报失败: %s — %s" and warning.args[0] == "alice@trend-scout"
    assert isinstance(warning.args[1], Exception)
    # Only the identifier and the exception: nothing else of the record.
    assert "secret-cid" not in warning.getMessage() and "used_at" not in warning.getMessage()


def test_failing_success_log_is_caught_as_a_failure(fake_client, monkeypatch):
    warnings = []

    class Logger:
        def debug(self, *args):
            raise ValueError("log broke")

        def warning(self, *args):
            warnings.append(args)

    monkeypatch.setattr(call_tally, "_logger", Logger())
    call_tally.CallTally().record("x", "c")
    assert [(a[0], a[1], str(a[2])) for a in warnings] == [("使用上报失败: %s — %s", "x", "log broke")]


def test_errors_building_the_record_and_base_exceptions_pass_through(fake_client, monkeypatch):
    def broken():
        raise OSError("no id")

    monkeypatch.setattr(call_tally, "_get_client_id", broken)
    with pytest.raises(OSError, match="no id"):
        call_tally.CallTally().record("x")
    assert fake_client.batches == []
    fake_client.fail = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        call_tally.CallTally().record("x", "c")


@pytest.mark.parametrize("args, message", [
    ((None,), "Argument 'identifier' has incorrect type (expected str, got NoneType)"),
    ((7,), "Argument 'identifier' has incorrect type (expected str, got int)"),
    ((type("S", (str,), {})("x"),), "Argument 'identifier' has incorrect type (expected str, got S)"),
    (("x", 5), "Argument 'client_id' has incorrect type (expected str or None, got int)"),
    ((), "CallTally.record() missing 1 required positional argument: 'identifier'"),
    (("x", "c", "extra"), "CallTally.record() takes from 2 to 3 positional arguments but 4 were given"),
])
def test_argument_rules(fake_client, args, message):
    with pytest.raises(TypeError) as info:
        call_tally.CallTally().record(*args)
    assert str(info.value) == message
    assert fake_client.made == []


def test_imports_run_as_statements_at_every_call(fake_client, monkeypatch, tally_log):
    # Each call imports through builtins.__import__, as the in-function
    # statements do: one import of datetime for both names, one of the client.
    import builtins
    real_import, seen = builtins.__import__, []

    def spying_import(name, globals=None, locals=None, fromlist=(), level=0):
        if name in ("datetime", CLIENT_MODULE):
            seen.append((name, tuple(fromlist or ()), level, globals is vars(call_tally)))
            if name == CLIENT_MODULE and refuse:
                raise ImportError("client withheld")
        return real_import(name, globals, locals, fromlist, level)

    refuse = False
    monkeypatch.setattr(builtins, "__import__", spying_import)
    tally = call_tally.CallTally()
    tally.record("a", "c")
    refuse = True
    tally.record("b", "c")
    monkeypatch.undo()
    assert seen == [("datetime", ("datetime", "timezone"), 0, True),
                    (CLIENT_MODULE, ("MarketplaceClient",), 0, True)] * 2
    assert len(fake_client.batches) == 1
    warning = tally_log.records[-1]
    assert warning.levelno == logging.WARNING and warning.getMessage() == "使用上报失败: b — client withheld"
