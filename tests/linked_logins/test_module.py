import base64
import dataclasses
import hashlib
import inspect
import json
import os
import subprocess
import sys
import textwrap

import httpx
import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from merxly.auth import AuthClient
from merxly.auth.config import get_ops_system_url
from merxly.mcp.context import get_mcp_request_headers
from merxly.shared import linked_logins as ll
from merxly.shared.exceptions import RemoteError
from merxly.shared.http import parse_remote_response
from tests.support import clean_env, sanitized


def test_namespace_in_order():
    names = [n for n in vars(ll) if not n.startswith("__")]
    assert names == [
        "base64", "hashlib", "os", "dataclass", "httpx", "padding", "Cipher", "algorithms", "modes",
        "AuthClient", "get_ops_system_url", "get_mcp_request_headers", "RemoteError",
        "parse_remote_response", "ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY",
        "DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY", "IntegrationAccountError",
        "IntegrationAccountHttpError", "IntegrationAccountBusinessError",
        "IntegrationAccountBadJsonError", "IntegrationAccountRecord", "IntegrationAccountBundle",
        "IntegrationAccountClient", "decrypt_integration_account_value", "_has_mcp_api_key"]
    assert ll.__doc__ == "集成账号远端获取与客户端解密。"
    bound = (ll.base64, ll.hashlib, ll.os, ll.dataclass, ll.httpx, ll.padding, ll.Cipher, ll.algorithms,
             ll.modes, ll.AuthClient, ll.get_ops_system_url, ll.get_mcp_request_headers, ll.RemoteError,
             ll.parse_remote_response)
    assert bound == (base64, hashlib, os, dataclasses.dataclass, httpx, padding, Cipher, algorithms, modes,
                     AuthClient, get_ops_system_url, get_mcp_request_headers, RemoteError,
                     parse_remote_response)
    assert ll.ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY == "INTEGRATION_ACCOUNT_ENCRYPT_KEY"


def test_signatures_and_docstrings():
    client = ll.IntegrationAccountClient
    assert client.__bases__ == (object,) and client.__doc__ == "统一拉取并解密各平台集成账号。"
    assert [n for n in vars(client) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "_get_auth", "get_accounts"]
    expected = {
        client.__init__: ("(self, auth_client: 'AuthClient | None' = None, jwt: 'str | None' = None, "
                          "session_id: 'str | None' = None, encrypt_key: 'str | None' = None) -> 'None'", None),
        client._get_auth: ("(self, alias: 'str' = 'ops') -> 'tuple[dict[str, str], dict[str, str]]'", None),
        client.get_accounts: ("(self, platform: 'str') -> 'IntegrationAccountBundle'", "拉取指定平台账号并解密。"),
        ll.decrypt_integration_account_value: (
            "(encrypted_b64: 'str', raw_key: 'str') -> 'str'", "解密集成账号字段。"),
        ll._has_mcp_api_key: ("(headers: 'dict[str, str]') -> 'bool'", None),
        ll.IntegrationAccountHttpError.__init__: ("(self, status_code: 'int', message: 'str')", None),
        ll.IntegrationAccountBusinessError.__init__: ("(self, business_code: 'int | str', message: 'str')", None),
    }
    for fn, (signature, doc) in expected.items():
        assert (str(inspect.signature(fn)), fn.__doc__) == (signature, doc), fn.__qualname__
    assert client.get_accounts.__qualname__ == "IntegrationAccountClient.get_accounts"
    assert ll._has_mcp_api_key.__module__ == "merxly.shared.linked_logins"


ERRORS = [
    ("IntegrationAccountError", "RemoteError", "INTEGRATION_ACCOUNT_ERROR", "集成账号接口错误。"),
    ("IntegrationAccountHttpError", "IntegrationAccountError", "INTEGRATION_ACCOUNT_HTTP_ERROR", "集成账号 HTTP 错误。"),
    ("IntegrationAccountBusinessError", "IntegrationAccountError", "INTEGRATION_ACCOUNT_BUSINESS_ERROR",
     "集成账号业务错误。"),
    ("IntegrationAccountBadJsonError", "IntegrationAccountError", "INTEGRATION_ACCOUNT_BAD_JSON", "集成账号响应结构错误。"),
]


@pytest.mark.parametrize("name, base, code, doc", ERRORS)
def test_error_family(name, base, code, doc):
    cls = getattr(ll, name)
    assert cls.__bases__ == (getattr(ll, base),) and issubclass(cls, RemoteError)
    assert (cls.code, cls.__doc__, cls.__module__) == (code, doc, "merxly.shared.linked_logins")
    assert [n for n in vars(cls) if n not in ("__module__", "__doc__", "__init__")] == ["code"]
    assert "to_dict" not in vars(cls)


@pytest.mark.parametrize("status, stored", [(404, 404), (True, 1), (502.9, 502), (-0.5, 0)])
def test_http_error_converts_numbers(status, stored):
    error = ll.IntegrationAccountHttpError(status, "失败")
    assert type(error.status_code) is int and error.status_code == stored
    assert (str(error), error.args, error.to_dict()) == (
        "失败", ("失败",), {"code": "INTEGRATION_ACCOUNT_HTTP_ERROR", "message": "失败"})
    keyword = ll.IntegrationAccountHttpError(message="m", status_code=status)
    assert keyword.status_code == stored


@pytest.mark.parametrize("args", [("404", "m"), (None, "m"), (404, None), (404, b"m"), (404,), ()])
def test_http_error_refuses_wrong_arguments(args):
    with pytest.raises(TypeError):
        ll.IntegrationAccountHttpError(*args)


@pytest.mark.parametrize("code", [40001, "E_FORBIDDEN", 1.5, None])
def test_business_error_stores_code_unchanged(code):
    error = ll.IntegrationAccountBusinessError(code, "拒绝")
    assert error.business_code is code and str(error) == "拒绝"
    assert isinstance(error, ll.IntegrationAccountError)
    with pytest.raises(TypeError):
        ll.IntegrationAccountBusinessError(code, 7)


def test_error_constructors_reach_the_base_through_the_class_hierarchy():
    # super() follows the MRO of the instance's class, as in Python.
    seen = []

    class Mixin(RemoteError):
        def __init__(self, message):
            seen.append(message)
            super().__init__(message)

    class Combined(ll.IntegrationAccountHttpError, Mixin):
        pass

    error = Combined(500, "boom")
    assert seen == ["boom"] and error.status_code == 500 and error.message == "boom"
    with pytest.raises(TypeError):
        ll.IntegrationAccountHttpError.__init__(ValueError("x"), 1, "m")


def test_records_are_frozen_values():
    record_cls, bundle_cls = ll.IntegrationAccountRecord, ll.IntegrationAccountBundle
    assert record_cls.__doc__ == "单个集成账号。" and bundle_cls.__doc__ == "平台账号集合。"
    assert record_cls.__annotations__ == {"name": "str", "username": "str", "password": "str"}
    assert bundle_cls.__annotations__ == {"platform": "str", "default_account": "str | None",
                                          "accounts": "tuple[IntegrationAccountRecord, ...]"}
    assert record_cls.__dataclass_params__.frozen and bundle_cls.__dataclass_params__.frozen
    with pytest.raises(TypeError):
        record_cls("a", "b")
    a = record_cls("店铺A", "user", "secret")
    b = record_cls(name="店铺A", username="user", password="secret")
    assert a == b and hash(a) == hash(b) and a != record_cls("店铺A", "user", "other")
    bundle = bundle_cls("amazon", None, (a,))
    assert bundle == bundle_cls(platform="amazon", default_account=None, accounts=(b,))
    for obj, field in ((a, "password"), (bundle, "accounts")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(obj, field, "x")


def test_decrypted_password_stays_out_of_reprs():
    record = ll.IntegrationAccountRecord("店铺A", "user", "hunter2-secret")
    bundle = ll.IntegrationAccountBundle("amazon", "店铺A", (record,))
    assert repr(record) == "IntegrationAccountRecord(name='店铺A', username='user')"
    assert "hunter2-secret" not in repr(bundle) and "hunter2-secret" not in str(bundle)
    assert record.password == "hunter2-secret"


def _load_in_child(**env):
    code = textwrap.dedent("""
        import json, merxly.shared.linked_logins as ll
        print(json.dumps(ll.DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY))
        """)
    child_env = clean_env({k: v for k, v in os.environ.items()
                           if k not in ("MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY", "MERXLY_CONFIG_FILE")})
    child_env.update(env)
    if sanitized():  # without the preloaded sanitizer runtime the child loads the plain build
        child_env.pop("PYTHONPATH", None)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_default_passphrase_comes_from_the_installation_setting(tmp_path):
    secret = base64.b64encode(b"installation-default-passphrase!").decode()
    assert len(secret) == 44
    assert _load_in_child(MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY=secret,
                          MERXLY_CONFIG_FILE=str(tmp_path / "none.json")) == secret
    # Loading reads no file: a passphrase kept only in the settings file is
    # picked up by the client when it is made (see the client tests).
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"integration_account_default_key": secret}))
    assert _load_in_child(MERXLY_CONFIG_FILE=str(config)) == ""
