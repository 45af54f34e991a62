import sys
import types

import pytest
from hypothesis import given, settings

from merxly.skills.marketplace import call_tally
from tests.call_tally.conftest import CLIENT_MODULE
from tests.support import arbitrary, assert_no_leak, assert_only_python_errors, callables_of, only_python_errors

CALLABLES = callables_of(call_tally, instances={call_tally.CallTally: call_tally.CallTally})


def test_every_callable_is_covered():
    assert {"_get_client_id", "get_reporter", "CallTally", "CallTally.record", "CallTally().record"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(name, fake_client, id_file):
    assert_only_python_errors(CALLABLES[name])


def test_repeated_calls_do_not_leak(fake_client, id_file, monkeypatch):
    monkeypatch.setattr(call_tally, "_logger", type("Quiet", (), {
        "debug": staticmethod(lambda *a: None), "warning": staticmethod(lambda *a: None)})())
    tally = call_tally.CallTally()
    ident, cid, bad = "alice@x", "cid", 7
    call_tally._get_client_id()  # the file exists from here on
    failure = RuntimeError  # a class: a fresh exception (and traceback) per raise

    def calls():
        fake_client.batches.clear()
        fake_client.made.clear()
        tally.record(ident, cid)
        tally.record(ident)
        fake_client.fail = failure
        tally.record(ident, cid)
        fake_client.fail = None
        for args in ((bad,), (ident, bad), (None,)):
            try:
                tally.record(*args)
            except TypeError:
                pass
        call_tally.get_reporter()

    # Each round makes ~20 calls; one lost block per round would show as thousands.
    assert_no_leak(calls, ident, cid, bad, failure, tally, n=100_000 // 20, max_block_growth=500)


def test_client_id_paths_and_import_failures_do_not_leak(fake_client, tmp_path, monkeypatch):
    # Every branch of the client id (read, read and write refused, generated and
    # saved) and a report whose client module cannot be imported.
    monkeypatch.setattr(call_tally, "_logger", type("Quiet", (), {
        "debug": staticmethod(lambda *a: None), "warning": staticmethod(lambda *a: None)})())
    readable, folder, fresh = tmp_path / "cid", tmp_path / "dir", tmp_path / "new" / "cid"
    readable.write_text(" abc\n")
    folder.mkdir()
    namespace, modules = vars(call_tally), sys.modules
    tally, ident = call_tally.CallTally(), "alice@x"
    monkeypatch.setattr(call_tally, "_CLIENT_ID_FILE", readable)
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, fake_client)

    def calls():
        fake_client.batches.clear()
        fake_client.made.clear()
        for path in (readable, folder, fresh):
            namespace["_CLIENT_ID_FILE"] = path
            call_tally._get_client_id()
        fresh.unlink()
        namespace["_CLIENT_ID_FILE"] = readable
        modules[CLIENT_MODULE] = None
        tally.record(ident)
        modules[CLIENT_MODULE] = fake_client

    assert_no_leak(calls, readable, folder, fresh, ident, tally, n=100_000 // 4)


@settings(max_examples=300)
@given(path=arbitrary, host=arbitrary, now=arbitrary)
def test_arbitrary_collaborators_give_python_errors(path, host, now):
    # The guarded steps take whatever the rebound path is; host name and clock
    # results reach the id text as the f-string would take them.
    namespace = vars(call_tally)
    saved = {k: namespace[k] for k in ("_CLIENT_ID_FILE", "socket", "time")}
    namespace.update(_CLIENT_ID_FILE=path, socket=types.SimpleNamespace(gethostname=lambda: host),
                     time=types.SimpleNamespace(time=lambda: now))
    try:
        with only_python_errors():
            call_tally._get_client_id()
    finally:
        namespace.update(saved)
