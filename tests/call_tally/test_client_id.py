import os
import re

import pytest

from merxly.skills.marketplace import call_tally

HEX16 = re.compile(r"[0-9a-f]{16}")


@pytest.mark.parametrize("content", [None, "", "  \n\t"])
def test_missing_or_empty_file_gets_a_new_id_then_reused(id_file, content):
    if content is None:
        assert not id_file.parent.exists()
    else:  # what an interrupted write could leave: no id
        id_file.parent.mkdir(parents=True)
        id_file.write_text(content, encoding="utf-8")
    first = call_tally._get_client_id()
    assert HEX16.fullmatch(first)
    assert id_file.read_bytes() == first.encode()  # no line end, nothing else
    assert os.listdir(id_file.parent) == ["client_id"]  # the temporary file is gone
    assert call_tally._get_client_id() == first


class OsFailingAt:
    """The os module with one function replaced by one that raises ``error``."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def __getattr__(self, attr):
        if attr == self.name:
            def fail(*args):
                raise self.error
            return fail
        return getattr(os, attr)


@pytest.mark.parametrize("step", ["write", "fsync", "replace"])
@pytest.mark.parametrize("error", [OSError("disk gone"), KeyboardInterrupt()])
def test_interrupted_save_leaves_the_old_file_and_no_temporary(id_file, monkeypatch, step, error):
    id_file.parent.mkdir(parents=True)
    id_file.write_text(" ", encoding="utf-8")
    monkeypatch.setattr(call_tally, "os", OsFailingAt(step, error))
    if isinstance(error, Exception):
        assert HEX16.fullmatch(call_tally._get_client_id())
    else:
        with pytest.raises(KeyboardInterrupt):
            call_tally._get_client_id()
    assert os.listdir(id_file.parent) == ["client_id"] and id_file.read_text(encoding="utf-8") == " "
    monkeypatch.setattr(call_tally, "os", os)
    saved = call_tally._get_client_id()
    assert id_file.read_text(encoding="utf-8") == saved == call_tally._get_client_id()


@pytest.mark.parametrize("content, expected", [
    ("0123456789abcdef\n", "0123456789abcdef"),
    ("  not-hex: any text at all ü  \n", "not-hex: any text at all ü"),
])
def test_existing_file_is_read_stripped_and_left_alone(id_file, content, expected):
    id_file.parent.mkdir(parents=True)
    id_file.write_text(content, encoding="utf-8")
    assert call_tally._get_client_id() == expected
    assert id_file.read_text(encoding="utf-8") == content


def test_generated_id_is_the_sha1_of_host_pid_and_time(id_file, monkeypatch):
    import hashlib
    monkeypatch.setattr(call_tally.time, "time", lambda: 1700000000.25)
    monkeypatch.setattr(call_tally.socket, "gethostname", lambda: "box")
    monkeypatch.setattr(call_tally.os, "getpid", lambda: 42)
    expected = hashlib.sha1(b"box-42-1700000000.25").hexdigest()[:16]
    assert call_tally._get_client_id() == expected


def test_undecodable_file_is_replaced_by_a_fresh_id(id_file):
    id_file.parent.mkdir(parents=True)
    id_file.write_bytes(b"\xff\xfe")
    fresh = call_tally._get_client_id()
    assert HEX16.fullmatch(fresh) and id_file.read_text() == fresh
    assert call_tally._get_client_id() == fresh


def _unusable(kind, id_file):
    """Ways for the client-id file to be unreadable and unwritable."""
    if kind == "folder in its place":
        id_file.mkdir(parents=True)
    elif kind == "file in place of the folder":
        id_file.parent.parent.mkdir(parents=True)
        id_file.parent.write_text("")
    elif kind == "unwritable parent":
        id_file.parent.parent.mkdir(parents=True)
        id_file.parent.parent.chmod(0o555)
    elif kind == "unreadable file, read-only folder":
        id_file.parent.mkdir(parents=True)
        id_file.write_text("kept", encoding="utf-8")
        id_file.chmod(0)
        id_file.parent.chmod(0o555)


@pytest.mark.parametrize("kind", ["folder in its place", "file in place of the folder",
                                  "unwritable parent", "unreadable file, read-only folder"])
def test_unusable_file_gives_a_fresh_id_each_call_and_saves_nothing(id_file, kind):
    if kind.startswith("un") and os.geteuid() == 0:
        pytest.skip("permission bits do not bind root")
    _unusable(kind, id_file)
    try:
        ids = [call_tally._get_client_id() for _ in range(3)]
        assert len(set(ids)) == 3 and all(HEX16.fullmatch(i) for i in ids)
    finally:
        for p in (id_file.parent.parent, id_file.parent, id_file):
            if p.exists():
                p.chmod(0o755)
    assert not id_file.is_file() or id_file.read_text() == "kept"


def test_unusable_file_as_root(id_file, monkeypatch):
    # Root ignores permission bits; replaced path methods show the same rule.
    calls = []

    def refuse(*args, **kwargs):
        calls.append(args)
        raise PermissionError("refused")

    class Locked(type(id_file)):
        exists = lambda self: True  # noqa: E731
        read_text = refuse
        mkdir = refuse

    monkeypatch.setattr(call_tally, "_CLIENT_ID_FILE", Locked(id_file))
    ids = {call_tally._get_client_id() for _ in range(3)}
    assert len(ids) == 3 and len(calls) == 6 and not id_file.exists()


def test_generation_errors_pass_through(id_file, monkeypatch):
    def broken():
        raise OSError("no host name")

    monkeypatch.setattr(call_tally.socket, "gethostname", broken)
    with pytest.raises(OSError, match="no host name"):
        call_tally._get_client_id()


def test_errors_outside_exception_pass_through(id_file, monkeypatch):
    class Interrupting(type(id_file)):
        def exists(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(call_tally, "_CLIENT_ID_FILE", Interrupting(id_file))
    with pytest.raises(KeyboardInterrupt):
        call_tally._get_client_id()
