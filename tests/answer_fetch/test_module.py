import dataclasses
import inspect
import json
import os
import subprocess
import sys
import typing

import httpx
import pytest

import merxly.amazon_rufus.services.answer_fetch as af
from merxly.amazon_rufus.domain.exceptions import HeadlessRufusRequestError
from merxly.amazon_rufus.domain.models import AnswerData, SeedRequestRecord
from merxly.amazon_rufus.services.parser import RufusParserService
from merxly.amazon_rufus.services.replay import RufusReplayService

Client = af.HeadlessRufusClient


def test_namespace_in_order():
    names = [n for n in vars(af) if not n.startswith("__")]
    assert names == ["json", "dataclass", "Any", "httpx", "HeadlessRufusRequestError", "AnswerData",
                     "SeedRequestRecord", "RufusParserService", "RufusReplayService", "HeadlessRufusClient"]
    assert af.__doc__ == "Rufus headless streaming 请求客户端。"
    bound = (af.json, af.dataclass, af.Any, af.httpx, af.HeadlessRufusRequestError, af.AnswerData,
             af.SeedRequestRecord, af.RufusParserService, af.RufusReplayService)
    assert bound == (json, dataclasses.dataclass, typing.Any, httpx, HeadlessRufusRequestError, AnswerData,
                     SeedRequestRecord, RufusParserService, RufusReplayService)
    assert not issubclass(HeadlessRufusRequestError, httpx.HTTPError)


def test_class_is_a_slotted_dataclass():
    assert (Client.__module__, Client.__qualname__, Client.__bases__) == (af.__name__, "HeadlessRufusClient",
                                                                         (object,))
    assert Client.__doc__ == "使用 Cookie 和 payload_template 获取 Rufus SSE 答案。"
    assert Client.__annotations__ == {"parser": "RufusParserService | None",
                                      "replay": "RufusReplayService | None"}
    params = Client.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, False)
    assert Client.__slots__ == ("parser", "replay")
    assert [f.name for f in dataclasses.fields(Client)] == ["parser", "replay"]
    assert [f.default for f in dataclasses.fields(Client)] == [None, None]
    assert str(inspect.signature(Client)) == (
        "(parser: 'RufusParserService | None' = None, replay: 'RufusReplayService | None' = None) -> None")


def test_class_namespace_matches_the_class_statement():
    @dataclasses.dataclass(slots=True)
    class Twin:
        "doc"
        parser: "RufusParserService | None" = None
        replay: "RufusReplayService | None" = None

        def __post_init__(self) -> "None": ...
        def query(self): ...
        def _build_headers(self): ...
        def _post_rufus(self): ...

    assert list(vars(Client)) == list(vars(Twin))
    assert list(vars(Client))[:7] == ["__module__", "__annotations__", "__doc__", "__post_init__", "query",
                                      "_build_headers", "_post_rufus"]


METHODS = [
    ("__post_init__", "(self) -> 'None'", "初始化默认依赖。"),
    ("query", "(self, *, streaming_url: 'str', seed: 'SeedRequestRecord', questions: 'list[str]', "
              "cookie: 'str', headers: 'dict[str, str] | None', payload_template: 'dict[str, Any] | None', "
              "timeout_seconds: 'int') -> 'list[AnswerData]'", "按问题顺序请求 Rufus 并解析答案。"),
    ("_build_headers", "(self, base_headers: 'dict[str, str]', cookie: 'str') -> 'dict[str, str]'",
     "构造 Rufus 请求头。"),
    ("_post_rufus", "(self, *, url: 'str', headers: 'dict[str, str]', payload: 'dict[str, Any]', "
                    "timeout_seconds: 'int') -> 'str'", "发起 Rufus streaming 请求并收集原始 SSE 文本。"),
]


@pytest.mark.parametrize("name, signature, doc", METHODS)
def test_method_metadata(name, signature, doc):
    fn = vars(Client)[name]
    assert str(inspect.signature(fn)) == signature
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (
        name, f"HeadlessRufusClient.{name}", af.__name__, doc)
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None
    assert all(isinstance(v, str) for v in fn.__annotations__.values())


def test_false_fields_are_filled_and_true_ones_kept():
    default = Client()
    assert type(default.parser) is RufusParserService and type(default.replay) is RufusReplayService

    mine = RufusParserService()
    kept = Client(mine, replay=[])  # an empty list tests false
    assert kept.parser is mine and type(kept.replay) is RufusReplayService

    truthy = ["a replay stand-in"]
    assert Client(parser=0, replay=truthy).replay is truthy
    assert Client().parser is not default.parser  # a new service for every client


def test_instances_have_only_two_slots():
    client = Client()
    assert not hasattr(client, "__dict__")
    with pytest.raises(AttributeError):
        client.timeout = 5
    client.parser = "swapped"  # the two fields stay writable
    assert client.parser == "swapped"
    with pytest.raises(TypeError, match="unhashable"):
        hash(client)


def test_generated_repr_and_equality():
    parser, replay = RufusParserService(), RufusReplayService()
    a, b = Client(parser, replay), Client(parser=parser, replay=replay)
    assert a == b and a != Client(parser, RufusReplayService())
    assert repr(a) == f"HeadlessRufusClient(parser={parser!r}, replay={replay!r})"
    with pytest.raises(TypeError):
        Client(parser, replay, None)


def test_services_are_looked_up_in_the_module_when_filled(monkeypatch):
    made = []

    class Parser:
        def __init__(self):
            made.append("parser")

    class Replay:
        def __init__(self):
            made.append("replay")

    monkeypatch.setattr(af, "RufusParserService", Parser)
    monkeypatch.setattr(af, "RufusReplayService", Replay)
    client = Client()
    assert made == ["parser", "replay"]
    assert (type(client.parser), type(client.replay)) == (Parser, Replay)

    def broken():
        raise RuntimeError("parser cannot start")

    monkeypatch.setattr(af, "RufusParserService", broken)
    made.clear()
    with pytest.raises(RuntimeError, match="parser cannot start"):
        Client()
    assert made == []  # the parser is filled first


@pytest.mark.parametrize("prepare, error", [
    ("import merxly.amazon_rufus.services.replay as r; del r.RufusReplayService",
     "ImportError: cannot import name 'RufusReplayService' from 'merxly.amazon_rufus.services.replay'"),
    ("import merxly.amazon_rufus.domain.models as m; del m.SeedRequestRecord",
     "ImportError: cannot import name 'SeedRequestRecord' from 'merxly.amazon_rufus.domain.models'"),
    ("sys.modules['httpx'] = None", "ModuleNotFoundError: import of httpx halted"),
])
def test_a_missing_import_fails_the_module_import(prepare, error):
    code = f"import sys; {prepare}\nimport merxly.amazon_rufus.services.answer_fetch"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 1 and error in out.stderr.splitlines()[-1], out.stderr


def test_shared_records_and_errors():
    from merxly.amazon_rufus.domain import exceptions

    fields = ["request_url", "request_headers", "request_body", "page_url", "tab_id", "asin", "country",
              "captured_at"]
    assert [f.name for f in dataclasses.fields(SeedRequestRecord)] == fields
    SeedRequestRecord(**dict.fromkeys(fields, ""))  # keywords only
    with pytest.raises(TypeError):
        SeedRequestRecord(*fields)
    assert AnswerData().thread_id is None

    errors = (exceptions.ChromeCdpUnavailableError, exceptions.SeedRequestNotCapturedError,
              HeadlessRufusRequestError)
    assert len(set(errors)) == 3 and not any(issubclass(a, b) for a in errors for b in errors if a is not b)
    for cls in errors:
        assert cls("消息").args == ("消息",) and not issubclass(cls, httpx.HTTPError)
