import asyncio
import inspect
import types
import typing

import pytest

import merxly.auth
import merxly.mcp_client
from merxly.seller_sprite import tool_bridge as tb

Bridge = tb.SellerSpriteToolBridge

RUN_KEYS = ["scenario", "site", "period", "params", "page_size", "export_format", "output_dir", "job_id",
            "session_id"]


def run_args(**overrides):
    args = dict(scenario="keyword_mining", site="US", period="30d", params={"keyword": "mug"}, page_size=20,
                export_format="xlsx", output_dir="/tmp/out", job_id=None)
    args.update(overrides)
    return args


# ---- stand-ins for the collaborators ------------------------------------------------

class ConfigClient:
    """Records fetches and selections; serves one server at ``url``."""

    def __init__(self, url="http://mcp.invalid/mcp", **attrs):
        self.url = url
        self.log = []
        self.__dict__.update(attrs)

    def fetch_remote_config(self, *args, **kwargs):
        payload = object()
        self.log.append(("fetch", args, kwargs, payload))
        return payload

    def select_server(self, *args, **kwargs):
        self.log.append(("select", args, kwargs))
        return types.SimpleNamespace(url=self.url)


class Auth:
    def __init__(self, session="sess-x"):
        self.session = session
        self.calls = []

    def get_session(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.session, BaseException):
            raise self.session
        return self.session


class Factory:
    """Remote clients whose call_tool coroutines yield the queued outcomes in order
    (an exception is raised while the coroutine runs; ``eager`` ones at the call)."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.built = []  # (url args, kwargs)
        self.calls = []  # (client index, tool, arguments)
        self.coroutines = []

    def __call__(self, *args, **kwargs):
        self.built.append((args, kwargs))
        index = len(self.built) - 1
        factory = self

        class Client:
            def call_tool(self, *call_args):
                factory.calls.append((index, *call_args))
                outcome = factory.outcomes.pop(0)
                if isinstance(outcome, tuple) and outcome[0] == "eager":
                    raise outcome[1]

                async def run():
                    await asyncio.sleep(0)
                    if isinstance(outcome, BaseException):
                        raise outcome
                    return outcome
                factory.coroutines.append(run())
                return factory.coroutines[-1]
        return Client()


def bridge(*outcomes, config=None, auth=None):
    factory = Factory(*outcomes)
    return Bridge(config or ConfigClient(), factory, auth or Auth()), factory


# ---- surface ------------------------------------------------------------------------

def test_module_namespace_and_class():
    names = [n for n in vars(tb) if not n.startswith("__")]
    assert names == ["asyncio", "Any", "AuthClient", "McpConfigClient", "RemoteMcpClient", "SellerSpriteToolBridge"]
    assert tb.__doc__ == "卖家精灵正式 CLI 的远端 MCP 适配层。"
    assert tb.asyncio is asyncio and tb.Any is typing.Any and tb.AuthClient is merxly.auth.AuthClient
    assert tb.McpConfigClient is merxly.mcp_client.McpConfigClient
    assert tb.RemoteMcpClient is merxly.mcp_client.RemoteMcpClient
    assert (Bridge.__module__, Bridge.__qualname__, Bridge.__bases__) == (tb.__name__, "SellerSpriteToolBridge", (object,))
    assert Bridge.__doc__ == "将正式 CLI 动作映射到远端卖家精灵 MCP 工具。"
    methods = [k for k in vars(Bridge) if not k.startswith("__") or k == "__init__"]
    assert methods == ["__init__", "scenarios", "run", "quota_status", "job_status", "export",
                       "_build_remote_client", "_call_tool"]


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, config_client=None, remote_client_factory=None, auth_client: 'AuthClient | None' = None)"
                 " -> 'None'"),
    ("scenarios", "(self) -> 'dict[str, Any]'"),
    ("run", "(self, *, scenario: 'str', site: 'str', period: 'str', params: 'dict[str, Any]', page_size: 'int', "
            "export_format: 'str', output_dir: 'str | None', job_id: 'str | None') -> 'dict[str, Any]'"),
    ("quota_status", "(self) -> 'dict[str, Any]'"),
    ("job_status", "(self, job_id: 'str') -> 'dict[str, Any]'"),
    ("export", "(self, job_id: 'str') -> 'dict[str, Any]'"),
    ("_build_remote_client", "(self) -> 'RemoteMcpClient'"),
    ("_call_tool", "(self, tool_name: 'str', arguments: 'dict[str, Any]') -> 'dict[str, Any]'"),
])
def test_method_metadata(name, signature):
    f = vars(Bridge)[name]
    assert str(inspect.signature(f)) == signature
    assert f.__doc__ is None
    assert (f.__qualname__, f.__module__) == (f"SellerSpriteToolBridge.{name}", tb.__name__)
    assert f.__kwdefaults__ is None


# ---- against the loopback MCP server --------------------------------------------------

def test_run_reaches_the_server_with_nine_arguments_in_order(mcp_server):
    mcp_server.tools["seller_sprite_run"] = lambda a: {"job_id": "J-1", "status": "queued", "echo": a}
    params = {"keyword": "杯子", "nested": {"n": [1, 2]}}
    result = Bridge().run(**run_args(params=params, page_size=20.0, output_dir=None))
    sent = dict(zip(RUN_KEYS, ["keyword_mining", "US", "30d", params, 20, "xlsx", None, None, "sess-1"]))
    assert result == {"job_id": "J-1", "status": "queued", "echo": sent}
    [(session, name, arguments)] = mcp_server.calls
    assert (session, name) == ("s1", "seller_sprite_run")
    assert list(arguments) == RUN_KEYS and arguments == sent
    assert type(arguments["page_size"]) is int


@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("method, args, tool, arguments", [
    ("scenarios", (), "seller_sprite_scenarios", {}),
    ("quota_status", (), "seller_sprite_quota_status", {}),
    ("job_status", ("J-7",), "seller_sprite_job_status", {"job_id": "J-7"}),
    ("export", ("J-8",), "seller_sprite_export", {"job_id": "J-8"}),
])
def test_each_action_is_one_tool_call(mcp_server, stream, method, args, tool, arguments):
    mcp_server.stream = stream
    mcp_server.tools[tool] = lambda a: {"tool": tool, "got": a, "text": "中文"}
    assert getattr(Bridge(), method)(*args) == {"tool": tool, "got": arguments, "text": "中文"}
    assert mcp_server.calls == [("s1", tool, arguments)]


def test_refusal_with_401_is_retried_once_on_a_new_session(mcp_server):
    mcp_server.tools["seller_sprite_quota_status"] = lambda a: {"left": 3}
    mcp_server.refusals = [401]
    assert Bridge().quota_status() == {"left": 3}
    assert [c[0] for c in mcp_server.calls] == ["s1", "s2"]
    assert len(mcp_server.messages("initialize")) == 2


def test_refusal_with_401_twice_reaches_the_caller(mcp_server):
    mcp_server.refusals = [401, 401]
    with pytest.raises(PermissionError, match="401") as info:
        Bridge().scenarios()
    assert isinstance(info.value.__context__, PermissionError) and info.value.__context__ is not info.value
    assert len(mcp_server.calls) == 2


def test_refusal_with_403_is_not_retried(mcp_server):
    mcp_server.refusals = [403]
    with pytest.raises(PermissionError, match="403"):
        Bridge().export("J-1")
    assert len(mcp_server.calls) == 1 and mcp_server.sessions == 1


def test_missing_server_setting_fails_clearly(mcp_server, monkeypatch):
    monkeypatch.delenv("MERXLY_SELLER_SPRITE_MCP_URL")
    with pytest.raises(RuntimeError, match="MERXLY_SELLER_SPRITE_MCP_URL"):
        Bridge().scenarios()
    assert mcp_server.calls == []


# ---- retry rule -------------------------------------------------------------------------

def test_every_call_builds_its_own_client():
    config = ConfigClient(url="http://a/mcp")
    b, factory = bridge({"n": 1}, {"n": 2}, config=config)
    assert b.scenarios() == {"n": 1}
    assert b.scenarios() == {"n": 2}
    assert [e[0] for e in config.log] == ["fetch", "select", "fetch", "select"]
    fetch, select = config.log[:2]
    assert fetch[1:3] == ((), {})
    assert select[1] == (fetch[3],) and select[2] == {"transport": "http", "preferred_name": "BI运营系统"}
    assert list(select[2]) == ["transport", "preferred_name"]
    assert factory.built == [(("http://a/mcp",), {}), (("http://a/mcp",), {})]


@pytest.mark.parametrize("first", [
    PermissionError("HTTP 401 Unauthorized"),
    type("Denied", (PermissionError,), {})("401"),
    PermissionError("status 14012"),
    ("eager", PermissionError("401 at the call")),
])
def test_retried_refusals(first):
    config = ConfigClient()
    b, factory = bridge(first, {"ok": True}, config=config)
    arguments = {"job_id": "J"}
    assert b._call_tool("seller_sprite_job_status", arguments) == {"ok": True}
    assert [c[0] for c in factory.calls] == [0, 1]
    assert factory.calls[1][1] == "seller_sprite_job_status" and factory.calls[1][2] is arguments
    assert [e[0] for e in config.log].count("fetch") == 2


@pytest.mark.parametrize("error", [
    PermissionError("HTTP 403 Forbidden"),
    RuntimeError("HTTP 401"),
    ConnectionError("401"),
    ("eager", KeyError("401")),
])
def test_errors_that_are_not_retried(error):
    b, factory = bridge(error, {"never": True})
    with pytest.raises(Exception) as info:
        b.scenarios()
    expected = error[1] if isinstance(error, tuple) else error
    assert info.value is expected
    assert len(factory.built) == 1


def test_second_refusal_has_the_first_as_context():
    first, second = PermissionError("401 a"), ValueError("other")
    b, factory = bridge(first, second)
    with pytest.raises(ValueError) as info:
        b.scenarios()
    assert info.value is second and info.value.__context__ is first
    assert len(factory.built) == 2


def test_failures_while_building_the_client_are_not_retried():
    class Failing(ConfigClient):
        def fetch_remote_config(self):
            self.log.append("fetch")
            raise PermissionError("401 while fetching")

    config = Failing()
    b, factory = bridge(config=config)
    with pytest.raises(PermissionError, match="while fetching"):
        b.scenarios()
    assert config.log == ["fetch"] and factory.built == []


@pytest.mark.parametrize("result, expected", [(None, None), ({}, {}), ({"a": [1]}, {"a": [1]})])
def test_results_are_returned_unchanged(result, expected):
    b, _ = bridge(result)
    got = b.job_status("J")
    assert got == expected and (got is result)


@pytest.mark.parametrize("result", [[1], "text", type("D", (dict,), {})(), 0])
def test_results_of_other_types_are_refused(result):
    b, _ = bridge(result, result)
    with pytest.raises(TypeError, match=r"^SellerSpriteToolBridge\._call_tool\(\) returned incorrect type"):
        b.scenarios()
    with pytest.raises(TypeError, match=r"returned incorrect type \(expected dict, got"):
        b._call_tool("x", {})


def test_inside_a_running_loop_the_tool_is_not_called():
    b, factory = bridge({"never": True})

    async def inside():
        return b.scenarios()

    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        asyncio.run(inside())
    [coroutine] = factory.coroutines
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CREATED
    coroutine.close()
    assert len(factory.built) == 1


def test_rebound_asyncio_is_used(monkeypatch):
    ran = []

    def fake_run(coroutine):
        ran.append(coroutine)
        coroutine.close()
        return {"fake": True}

    monkeypatch.setattr(tb, "asyncio", types.SimpleNamespace(run=fake_run))
    b, _ = bridge(None)
    assert b.quota_status() == {"fake": True} and len(ran) == 1


def test_missing_runner_is_found_before_the_coroutine_is_made(monkeypatch):
    monkeypatch.setattr(tb, "asyncio", types.SimpleNamespace())
    b, factory = bridge({"never": True})
    with pytest.raises(AttributeError, match="run"):
        b.scenarios()
    assert factory.calls == [] and factory.coroutines == []


def test_build_reads_attributes_in_python_order():
    log = []

    class Logged(Bridge):
        def __getattribute__(self, name):
            log.append(name)
            return super().__getattribute__(name)

    class Server:
        @property
        def url(self):
            log.append("url")
            return "http://x/mcp"

    config = ConfigClient()
    config.select_server = lambda *args, **kwargs: Server()
    b = Logged(config, Factory(), Auth())
    build = b._build_remote_client
    log.clear()
    build()
    assert log == ["config_client", "config_client", "remote_client_factory", "url"]


# ---- run and job ids -------------------------------------------------------------------

def test_run_sends_the_session_and_the_callers_params_object():
    auth = Auth(session=12345)
    b, factory = bridge({"job_id": "J"}, auth=auth)
    params = {"a": 1}
    assert b.run(**run_args(params=params, page_size=7.9, job_id="J-0")) == {"job_id": "J"}
    assert auth.calls == [(("ops",), {})]
    [(_, tool, arguments)] = factory.calls
    assert tool == "seller_sprite_run" and list(arguments) == RUN_KEYS
    assert arguments["params"] is params and arguments["page_size"] == 7 and arguments["session_id"] == 12345
    assert arguments["job_id"] == "J-0"


@pytest.mark.parametrize("change, message", [
    ({"job_id": ...}, "SellerSpriteToolBridge.run() missing 1 required keyword-only argument: 'job_id'"),
    ({"output_dir": ..., "job_id": ...},
     "SellerSpriteToolBridge.run() missing 2 required keyword-only arguments: 'output_dir' and 'job_id'"),
    ({"scenario": None}, "Argument 'scenario' has incorrect type (expected str, got NoneType)"),
    ({"params": type("D", (dict,), {})()}, "Argument 'params' has incorrect type (expected dict, got D)"),
    ({"page_size": "20"}, "Argument 'page_size' has incorrect type (expected int, got str)"),
    ({"output_dir": 1}, "Argument 'output_dir' has incorrect type (expected str or None, got int)"),
    ({"extra": 1}, "SellerSpriteToolBridge.run() got an unexpected keyword argument 'extra'"),
])
def test_run_refuses_bad_arguments_before_any_work(change, message):
    auth = Auth()
    b, factory = bridge(auth=auth)
    args = {k: v for k, v in run_args(**change).items() if v is not ...}
    with pytest.raises(TypeError) as info:
        b.run(**args)
    assert str(info.value) == message
    assert auth.calls == [] and factory.built == []


def test_run_refuses_positional_arguments():
    b, factory = bridge()
    with pytest.raises(TypeError, match=r"^SellerSpriteToolBridge.run\(\) takes 1 positional argument but 2 were given"):
        b.run("keyword_mining")


def test_session_failure_stops_before_remote_work():
    failure = merxly.auth.AuthError("no session")
    config = ConfigClient()
    b, factory = bridge(config=config, auth=Auth(session=failure))
    with pytest.raises(merxly.auth.AuthError) as info:
        b.run(**run_args())
    assert info.value is failure and config.log == [] and factory.built == []


@pytest.mark.parametrize("method", ["job_status", "export"])
def test_job_id_must_be_text(method):
    b, factory = bridge()
    for bad in (None, 5, type("S", (str,), {})("J")):
        with pytest.raises(TypeError, match="Argument 'job_id' has incorrect type"):
            getattr(b, method)(bad)
    with pytest.raises(TypeError, match=rf"^SellerSpriteToolBridge\.{method}\(\) missing 1 required positional"):
        getattr(b, method)()
    assert factory.built == []
    b, factory = bridge({"ok": 1})
    assert getattr(b, method)(job_id="J-2") == {"ok": 1}
    assert factory.calls[0][2] == {"job_id": "J-2"}


def test_subclass_replacements_are_used():
    calls = []

    class Sub(Bridge):
        def _call_tool(self, tool_name, arguments):
            calls.append((tool_name, arguments))
            return {"sub": tool_name}

    b = Sub(ConfigClient(), Factory(), Auth())
    assert b.scenarios() == {"sub": "seller_sprite_scenarios"}
    assert b.job_status("J") == {"sub": "seller_sprite_job_status"}
    assert calls == [("seller_sprite_scenarios", {}), ("seller_sprite_job_status", {"job_id": "J"})]

    class Built(Bridge):
        def _build_remote_client(self):
            return Factory({"built": True})()

    assert Built(ConfigClient(), Factory(), Auth()).quota_status() == {"built": True}


def test_collaborators_replaced_on_the_instance_take_effect():
    b, first = bridge({"from": "first"})
    assert b.scenarios() == {"from": "first"}
    second = Factory({"from": "second"})
    b.remote_client_factory = second
    b.config_client = ConfigClient(url="http://other/mcp")
    assert b.scenarios() == {"from": "second"}
    assert second.built == [(("http://other/mcp",), {})]


# ---- construction ------------------------------------------------------------------------

@pytest.fixture
def made(monkeypatch):
    """Rebinds the module's default collaborators to recorders."""
    log = []

    class NewConfig(ConfigClient):
        def __init__(self, *args, **kwargs):
            log.append(("config", args, kwargs))
            super().__init__()

    class NewAuth(Auth):
        def __init__(self, *args, **kwargs):
            log.append(("auth", args, kwargs))
            super().__init__()

    monkeypatch.setattr(tb, "McpConfigClient", NewConfig)
    monkeypatch.setattr(tb, "AuthClient", NewAuth)
    return types.SimpleNamespace(log=log, Config=NewConfig, Auth=NewAuth)


def test_defaults(made):
    b = Bridge()
    assert list(vars(b)) == ["config_client", "remote_client_factory", "auth_client"]
    assert type(b.config_client) is made.Config and type(b.auth_client) is made.Auth
    assert b.remote_client_factory is merxly.mcp_client.RemoteMcpClient
    assert made.log == [("config", (), {}), ("auth", (), {})]


@pytest.mark.parametrize("false", [None, 0, "", [], False])
def test_false_arguments_take_the_defaults(made, false):
    b = Bridge(false, false, false)
    assert type(b.config_client) is made.Config and type(b.auth_client) is made.Auth
    assert b.remote_client_factory is merxly.mcp_client.RemoteMcpClient


def test_auth_client_precedence(made):
    own, explicit = Auth(), Auth()
    config = ConfigClient(auth_client=own)
    assert Bridge(config, auth_client=explicit).auth_client is explicit
    assert Bridge(config).auth_client is own
    assert made.log == []
    for config in (ConfigClient(), ConfigClient(auth_client=None), ConfigClient(auth_client=0)):
        assert type(Bridge(config).auth_client) is made.Auth
    assert [e[0] for e in made.log] == ["auth"] * 3


def test_given_collaborators_are_kept_unchanged(made):
    config, factory, auth = ConfigClient(), Factory(), object()
    b = Bridge(config_client=config, remote_client_factory=factory, auth_client=auth)
    assert (b.config_client, b.remote_client_factory, b.auth_client) == (config, factory, auth)
    assert made.log == []


def test_construction_errors_propagate(monkeypatch):
    class Odd:
        @property
        def auth_client(self):
            raise LookupError("broken attribute")

    with pytest.raises(LookupError, match="broken attribute"):
        Bridge(Odd())

    def fail():
        raise OSError("no config")

    monkeypatch.setattr(tb, "McpConfigClient", fail)
    with pytest.raises(OSError, match="no config"):
        Bridge(auth_client=Auth())
