"""Native functions read builtins, and import, as a Python function of their
module does: through the module's __builtins__, never the caller's frame."""
import builtins
import collections.abc
import json
import sys
import types

import pytest

from merxly.asin_data.services import sheet_links
from merxly.skills.marketplace import call_tally


class Mapping(collections.abc.Mapping):
    """A builtins namespace that is not a dict."""

    def __init__(self, names):
        self.names = names

    def __getitem__(self, key):
        return self.names[key]

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)


def spy_import(calls):
    def __import__(name, *args, **kwargs):
        calls.append(name)
        return builtins.__import__(name, *args, **kwargs)
    return __import__


def run_under(caller_builtins, fn, *args):
    """fn(*args) called from code whose frame builtins are `caller_builtins`."""
    namespace = {"__builtins__": caller_builtins, "fn": fn, "args": args}
    exec("result = fn(*args)", namespace)
    return namespace["result"]


def hostile_builtins():
    calls = []
    spy = spy_import(calls)
    names = {**vars(builtins), "__import__": spy, "len": "the caller's len"}
    return calls, [Mapping(names), names]


@pytest.mark.parametrize("as_mapping", [True, False], ids=["mapping", "dict"])
def test_names_and_imports_do_not_see_the_callers_builtins(probe, as_mapping):
    calls, (mapping, plain) = hostile_builtins()
    caller = mapping if as_mapping else plain
    assert run_under(caller, probe.lookup, "len") is len
    assert run_under(caller, probe.import_own, "json", "dumps") is json.dumps
    assert run_under(caller, probe.import_free, "json", "loads") is json.loads
    with pytest.raises(NameError, match="^name 'no_such_name' is not defined$") as caught:
        run_under(caller, probe.lookup, "no_such_name")
    assert caught.value.name == "no_such_name"
    assert calls == []


def test_the_modules_own_builtins_are_used_even_when_not_a_dict(probe, monkeypatch):
    calls = []
    own = Mapping({**vars(builtins), "__import__": spy_import(calls), "len": "module len"})
    monkeypatch.setitem(vars(probe), "__builtins__", own)
    # Functions made from now on take the mapping, as Python functions defined
    # in that namespace would; those made at import keep theirs.
    inner = probe.outer(1, 2)
    assert inner.__builtins__ is own and probe.lookup.__builtins__ is vars(builtins)
    assert probe.lookup("len") is len
    # The module-level import reads the namespace's __builtins__ at the call.
    assert probe.import_free("json", "dumps") is json.dumps and calls == ["json"]
    monkeypatch.setitem(vars(probe), "__builtins__", Mapping({}))
    with pytest.raises(ImportError, match="^__import__ not found$"):
        probe.import_free("json", "dumps")


def test_a_failing_builtins_mapping_fails_with_its_own_error(probe, monkeypatch):
    class Broken(Mapping):
        def __getitem__(self, key):
            raise RuntimeError(f"lookup of {key}")

    monkeypatch.setitem(vars(probe), "__builtins__", Broken({}))
    with pytest.raises(RuntimeError, match="^lookup of __import__$"):
        probe.import_free("json", "dumps")


@pytest.fixture
def fake_client(monkeypatch):
    client = types.ModuleType("merxly.skills.marketplace.client")
    client.batches = []

    class MarketplaceClient:
        def batch_usage(self, batch):
            client.batches.append(batch)

    client.MarketplaceClient = MarketplaceClient
    monkeypatch.setitem(sys.modules, client.__name__, client)
    return client


@pytest.mark.parametrize("index", [0, 1], ids=["mapping", "dict"])
def test_module_functions_called_from_foreign_builtins(fake_client, monkeypatch, index):
    calls, callers = hostile_builtins()
    caller = callers[index]
    assert run_under(caller, call_tally.CallTally().record, "user@skill", "cid") is None
    assert [b[0]["identifier"] for b in fake_client.batches] == ["user@skill"]
    extract = sheet_links._extract_report_url
    assert run_under(caller, extract, {"file": {"url": " x "}}) == "x"
    # Its recursion reads the module attribute: gone, it is a NameError.
    monkeypatch.delattr(sheet_links, "_extract_report_url")
    with pytest.raises(NameError, match="^name '_extract_report_url' is not defined$"):
        run_under(caller, extract, {"file": {}})
    assert calls == []
