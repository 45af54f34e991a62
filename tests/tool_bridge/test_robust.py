import types

import pytest

from merxly.seller_sprite import tool_bridge as tb
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of

Bridge = tb.SellerSpriteToolBridge


class Config:
    def fetch_remote_config(self):
        return {}

    def select_server(self, payload, **kwargs):
        return types.SimpleNamespace(url="http://mcp.invalid/mcp")


class Client:
    """call_tool yields the tool name's outcome: a dict, a 401 refusal, or a list."""

    def __init__(self, url):
        self.url = url

    async def call_tool(self, name, arguments):
        if name == "refuse":
            raise PermissionError("HTTP 401")
        if name == "list":
            return [arguments]
        return {"tool": name}


class Auth:
    def get_session(self, alias):
        return "sess"


def make_bridge():
    return Bridge(Config(), Client, Auth())


CALLABLES = callables_of(tb, instances={Bridge: make_bridge})


def test_every_callable_is_covered():
    methods = ["__init__", "scenarios", "run", "quota_status", "job_status", "export", "_build_remote_client",
               "_call_tool"]
    assert {"SellerSpriteToolBridge", *(f"SellerSpriteToolBridge.{m}" for m in methods),
            *(f"SellerSpriteToolBridge().{m}" for m in methods)} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(name):
    assert_only_python_errors(CALLABLES[name])


def drive(coroutine):
    """asyncio.run for coroutines that never suspend, without an event loop."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    raise AssertionError("the coroutine suspended")


@pytest.mark.parametrize("runner, n", [(None, 300), (drive, 100_000 // 14)])
def test_repeated_calls_do_not_leak(monkeypatch, runner, n):
    if runner is not None:  # the real event loop is slow under -X dev: most rounds go without it
        monkeypatch.setattr(tb, "asyncio", types.SimpleNamespace(run=runner))
    b = make_bridge()
    params, job, sub = {"k": [1]}, "J-1", type("S", (str,), {})("J")
    good = dict(scenario="s", site="US", period="7d", params=params, page_size=20.0, export_format="csv",
                output_dir=None, job_id=job)

    def calls():
        b.scenarios()
        b.quota_status()
        b.job_status(job)
        b.export(job_id=job)
        b.run(**good)
        for fn, args, kwargs in ((b._call_tool, ("refuse", params), {}), (b._call_tool, ("list", params), {}),
                                 (b.job_status, (None,), {}), (b.export, (sub,), {}),
                                 (b.run, (), {**good, "params": None}), (b.run, (), {"scenario": "s"}),
                                 (b.run, (job,), good), (Bridge, (Config(), None, Auth(), 1), {})):
            try:
                fn(*args, **kwargs)
            except (TypeError, PermissionError):
                pass
        Bridge(Config(), Client, Auth())

    assert_no_leak(calls, b, params, job, sub, n=n, warmup=min(n, 200))
