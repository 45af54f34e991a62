import hashlib
import inspect
import logging
import os
import pathlib
import socket
import subprocess
import sys
import textwrap
import time

from merxly.skills.marketplace import call_tally
from tests.support import clean_env, sanitized

DOC = ("Skill 使用次数上报模块。\n\n"
       "每次调用 Skill 后通过 record() 直接上报到服务端，不经过本地队列。\n"
       "保留 _get_client_id() 供 CLI 命令 report-usage 使用。\n")


def test_namespace_in_order():
    names = [n for n in vars(call_tally) if not n.startswith("__")]
    assert names == ["hashlib", "logging", "os", "socket", "time", "Path", "_logger",
                     "_CLIENT_ID_FILE", "_get_client_id", "CallTally", "_reporter", "get_reporter"]
    assert call_tally.__doc__ == DOC
    assert (call_tally.hashlib, call_tally.logging, call_tally.os, call_tally.socket,
            call_tally.time, call_tally.Path) == (hashlib, logging, os, socket, time, pathlib.Path)
    assert call_tally._logger is logging.getLogger("merxly.skills.marketplace.call_tally")
    assert type(call_tally._reporter) is call_tally.CallTally


def test_signatures_and_docstrings():
    tally = call_tally.CallTally
    assert tally.__bases__ == (object,) and "__init__" not in vars(tally)
    assert tally.__doc__ == "Skill 使用上报器（直接上报模式，不使用本地队列）。"
    assert vars(tally()) == {}
    assert str(inspect.signature(tally.record)) == (
        "(self, identifier: 'str', client_id: 'str | None' = None) -> 'None'")
    assert str(inspect.signature(call_tally._get_client_id)) == "() -> 'str'"
    assert str(inspect.signature(call_tally.get_reporter)) == "() -> 'CallTally'"
    assert call_tally._get_client_id.__doc__ == "获取或生成本机唯一客户端 ID，持久化到 ~/.merxly/client_id。"
    assert call_tally.get_reporter.__doc__ is None
    assert inspect.getdoc(tally.record) == (
        "上报一次技能调用，直接发送到服务端。\n\nArgs:\n"
        "    identifier: Skill 标识符，如 \"username@skill-name\"\n"
        "    client_id: 客户端机器 ID，可选")
    assert tally.record.__qualname__ == "CallTally.record"


def test_get_reporter_reads_the_module_attribute(monkeypatch):
    first = call_tally.get_reporter()
    assert first is call_tally._reporter and call_tally.get_reporter() is first
    other = object()
    monkeypatch.setattr(call_tally, "_reporter", other)
    assert call_tally.get_reporter() is other


def _child_env(**extra):
    # Without the preloaded sanitizer runtime the child loads the plain build.
    env = clean_env(dict(os.environ, **extra))
    if sanitized():
        env.pop("PYTHONPATH", None)
    return env


def _python(code, env):
    return subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", textwrap.dedent(code)],
                          env=env, capture_output=True, text=True, timeout=60)


def test_import_fixes_the_path_and_touches_nothing(tmp_path):
    # The home folder is read once; afterwards HOME no longer moves the file.
    env = _child_env(HOME=str(tmp_path))
    result = _python("""
        import os, sys
        touched = []
        sys.addaudithook(lambda ev, args: touched.append((ev, args)) if ev in (
            "open", "os.mkdir", "os.rename", "os.remove") and ".merxly" in str(args[0]) else None)
        from merxly.skills.marketplace import call_tally
        os.environ["HOME"] = "/elsewhere"
        print(call_tally._CLIENT_ID_FILE)
        print(touched)
    """, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(tmp_path / ".merxly" / "client_id"), "[]"]
    assert not (tmp_path / ".merxly").exists()

