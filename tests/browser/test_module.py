import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import typing
import urllib.parse

import httpx
import pytest

from merxly.amazon_rufus.domain import exceptions, models
from merxly.amazon_rufus.services import browser
from tests.browser.stand_ins import ready_service

SERVICE = browser.BrowserAttachService

METHODS = [
    "__init__", "open_marketplace_for_login", "capture_storage_state",
    "watch_login_and_capture_seed_request", "capture_seed_request", "_ensure_cdp_ready",
    "_close_new_chrome", "clear_owned_profile", "_start_new_chrome", "_resolve_chrome_path",
    "_is_cdp_available", "_wait_for_cdp", "_resolve_cdp_port", "_extract_tab_id", "_remaining_ms",
    "_wait_page_or_sleep", "_is_marketplace_logged_in", "_has_marketplace_login_cookie",
    "_read_account_nav_text", "_looks_like_signed_out_text",
]

PAGE_OP = ("(self, *, marketplace_url: 'str', cdp_url: 'str', timeout_seconds: 'int' = 30, "
           "chrome_path: 'str | None' = None, launch_if_needed: 'bool' = {}) -> '{}'")

# name: (signature, docstring)
DECLARED = {
    "__init__": ("(self) -> 'None'", None),
    "open_marketplace_for_login": (PAGE_OP.format("True", "None"), "打开国家站点登录窗口并保留浏览器。"),
    "capture_storage_state": (PAGE_OP.format("False", "dict"),
                              "捕获当前 CDP Chrome 上下文的 Playwright storage_state。"),
    "_ensure_cdp_ready": ("(self, *, cdp_url: 'str', timeout_seconds: 'int', chrome_path: 'str | None', "
                          "launch_if_needed: 'bool', new_chrome: 'bool') -> 'bool'",
                          "在需要时启动调试 Chrome，并等待 CDP 可用。"),
    "_close_new_chrome": ("(self, browser: 'Any') -> 'None'", "通过 CDP 关闭本次新开的 Chrome。"),
    "clear_owned_profile": ("(self, *, cdp_url: 'str' = 'http://127.0.0.1:9222') -> 'bool'",
                            "删除 merxly 自己创建的 Rufus 调试 Chrome profile。"),
    "_start_new_chrome": ("(self, *, cdp_url: 'str', chrome_path: 'str | None') -> 'None'",
                          "新开一个固定 profile 的 Chromium 调试窗口。"),
    "_resolve_chrome_path": ("(self, chrome_path: 'str | None') -> 'str'", "解析 Chrome/Edge 可执行文件路径。"),
    "_is_cdp_available": ("(self, cdp_url: 'str') -> 'bool'", "探测 Chrome DevTools HTTP 端点是否可用。"),
    "_wait_for_cdp": ("(self, cdp_url: 'str', *, timeout_seconds: 'int') -> 'None'",
                      "等待 Chrome DevTools HTTP 端点可用。"),
    "_resolve_cdp_port": ("(self, cdp_url: 'str') -> 'int'", "从 CDP URL 中提取端口。"),
}


def test_module_namespace_in_order():
    names = [n for n in vars(browser) if not n.startswith("__")]
    assert names == ["json", "os", "shutil", "subprocess", "time", "Path", "Any", "Callable", "urlsplit",
                     "httpx", "ChromeCdpUnavailableError", "SeedRequestNotCapturedError",
                     "SeedRequestRecord", "BrowserAttachService"]
    assert browser.__doc__ == "浏览器 attach 服务。"
    bound = (browser.json, browser.os, browser.shutil, browser.subprocess, browser.time, browser.Path,
             browser.Any, browser.Callable, browser.urlsplit, browser.httpx)
    assert bound == (json, os, shutil, subprocess, time, pathlib.Path, typing.Any, typing.Callable,
                     urllib.parse.urlsplit, httpx)
    assert browser.ChromeCdpUnavailableError is exceptions.ChromeCdpUnavailableError
    assert browser.SeedRequestNotCapturedError is exceptions.SeedRequestNotCapturedError
    assert browser.SeedRequestRecord is models.SeedRequestRecord


def test_import_loads_httpx_but_not_playwright():
    code = ("import sys, merxly.amazon_rufus.services.browser as b; "
            "print('httpx' in sys.modules, any(m.split('.')[0] == 'playwright' for m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.split() == ["True", "False"], out.stderr


def test_class_is_plain_with_the_twenty_methods_in_order():
    assert SERVICE.__bases__ == (object,)
    assert (SERVICE.__module__, SERVICE.__qualname__) == (browser.__name__, "BrowserAttachService")
    assert SERVICE.__doc__ == "通过 Playwright CDP 连接本地 Chrome 并捕获 seed request。"
    own = [k for k in vars(SERVICE) if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert own == METHODS
    assert all(callable(vars(SERVICE)[k]) for k in METHODS)


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_method_metadata(name):
    fn = vars(SERVICE)[name]
    signature, doc = DECLARED[name]
    assert str(inspect.signature(fn)) == signature
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"BrowserAttachService.{name}",
                                                             browser.__name__)
    assert fn.__doc__ == doc
    assert set(fn.__annotations__) == {p for p in inspect.signature(fn).parameters if p != "self"} | {"return"}
    assert all(isinstance(v, str) for v in fn.__annotations__.values())


def test_defaults_are_keyword_only():
    assert SERVICE.open_marketplace_for_login.__kwdefaults__ == {
        "timeout_seconds": 30, "chrome_path": None, "launch_if_needed": True}
    assert SERVICE.clear_owned_profile.__kwdefaults__ == {"cdp_url": "http://127.0.0.1:9222"}
    assert SERVICE._ensure_cdp_ready.__kwdefaults__ is None
    assert SERVICE._resolve_cdp_port.__defaults__ is None


def test_constructor():
    svc = SERVICE()
    assert svc.current_page is None and vars(svc) == {"current_page": None}
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        SERVICE(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'current_page'"):
        SERVICE(current_page=None)


class Sub(str):
    pass


OK = dict(marketplace_url="http://m.example/", cdp_url="http://127.0.0.1:9")

# (method, args, kwargs, message fragment): all refused before the body runs.
REFUSED = [
    ("open_marketplace_for_login", ("http://m.example/",), {"cdp_url": OK["cdp_url"]},
     "takes 1 positional argument but 2"),
    ("open_marketplace_for_login", (), {"marketplace_url": OK["marketplace_url"]},
     "missing 1 required keyword-only argument: 'cdp_url'"),
    ("open_marketplace_for_login", (), {**OK, "marketplace_url": Sub("x")}, "'marketplace_url'"),
    ("open_marketplace_for_login", (), {**OK, "timeout_seconds": "30"}, "'timeout_seconds'"),
    ("open_marketplace_for_login", (), {**OK, "chrome_path": pathlib.Path("/bin/chromium")}, "'chrome_path'"),
    ("open_marketplace_for_login", (), {**OK, "cdp_url": None}, "'cdp_url'"),
    ("open_marketplace_for_login", (), {**OK, "extra": 1}, "unexpected keyword argument 'extra'"),
    ("capture_storage_state", (), {**OK, "timeout_seconds": None}, "'timeout_seconds'"),
    ("capture_storage_state", (), {**OK, "cdp_url": b"http://x"}, "'cdp_url'"),
    ("_ensure_cdp_ready", (), {"cdp_url": "u", "timeout_seconds": 1, "chrome_path": None,
                               "launch_if_needed": True}, "'new_chrome'"),
    ("_wait_for_cdp", ("u", 1), {}, "takes 2 positional arguments but 3"),
    ("_wait_for_cdp", ("u",), {"timeout_seconds": "1"}, "'timeout_seconds'"),
    ("_resolve_cdp_port", (Sub("http://h:1"),), {}, "'cdp_url'"),
    ("_resolve_cdp_port", ("http://h:1",), {"cdp_url": "http://h:1"},
     "BrowserAttachService._resolve_cdp_port() got multiple values for argument 'cdp_url'"),
    ("_is_cdp_available", (), {}, "missing 1 required positional argument: 'cdp_url'"),
    ("_resolve_chrome_path", (1,), {}, "'chrome_path'"),
    ("_start_new_chrome", (), {"cdp_url": "u"}, "'chrome_path'"),
    ("_start_new_chrome", (), {"cdp_url": "u", "chrome_path": Sub("/bin/sh")}, "'chrome_path'"),
    ("clear_owned_profile", ("http://127.0.0.1:9222",), {}, "takes 1 positional argument but 2"),
    ("clear_owned_profile", (), {"cdp_url": None}, "'cdp_url'"),
    ("_close_new_chrome", (), {}, "missing 1 required positional argument: 'browser'"),
]


@pytest.mark.parametrize("name, args, kwargs, fragment", REFUSED)
def test_argument_rules_refuse_before_anything_runs(monkeypatch, name, args, kwargs, fragment):
    svc = ready_service()
    touched = []
    for attr in ("_start_new_chrome", "_is_cdp_available", "_wait_for_cdp", "_resolve_cdp_port",
                 "_resolve_chrome_path"):
        monkeypatch.setattr(svc, attr, lambda *a, _n=attr, **k: touched.append(_n), raising=False)
    # Bound through the class, so the instance replacements above do not hide the method.
    method = getattr(SERVICE, name).__get__(svc)
    with pytest.raises(TypeError, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        method(*args, **kwargs)
    assert touched == [] and svc.ready_calls == [] and svc.current_page is None



@pytest.mark.parametrize("prepare, error", [
    ("sys.modules['httpx'] = None", "ModuleNotFoundError: import of httpx halted"),
    ("import merxly.amazon_rufus.domain.exceptions as e; del e.SeedRequestNotCapturedError",
     "ImportError: cannot import name 'SeedRequestNotCapturedError' from 'merxly.amazon_rufus.domain.exceptions'"),
    ("sys.modules['merxly.amazon_rufus.domain.models'] = None",
     "ModuleNotFoundError: import of merxly.amazon_rufus.domain.models halted"),
])
def test_a_missing_import_fails_the_module_import(prepare, error):
    code = f"import sys; {prepare}\nimport merxly.amazon_rufus.services.browser"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 1 and error in out.stderr.splitlines()[-1], out.stderr
