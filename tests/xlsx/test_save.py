"""How the workbook reaches the disk: a finished file replaces a regular one in one step,
anything else (FIFOs, device nodes, hard-linked files, refusing folders) is written in
place, and nothing of the old file's kind, links, owner or mode is lost."""
import io
import os
import stat
import tempfile
import threading
from pathlib import Path

import openpyxl
import pytest

import merxly.google_trends.export.xlsx as xl

ROWS = [{"a": "new"}]
root_only = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root")


def export(path, rows=ROWS):
    return xl.export_rows_to_xlsx(rows=rows, output_path=path, scenario="x")


def cell_a2(source):
    return openpyxl.load_workbook(source).active["A2"].value


class BytesPath:
    """A path object whose __fspath__ gives bytes; parent and resolve as a Path has them."""

    def __init__(self, path):
        self.path = Path(path)
        self.parent = self.path.parent

    def __fspath__(self):
        return os.fsencode(self.path)

    def resolve(self):
        return self.path.resolve()


@pytest.mark.parametrize("name", ["x.xlsx", "n" * 200 + ".xlsx", "日本.xlsx"])
def test_path_object_giving_bytes(tmp_path, name):
    result = export(BytesPath(tmp_path / name))
    assert result.path == str(tmp_path / name) and cell_a2(tmp_path / name) == "new"
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("hook, result", [
    ("realpath", b"/"), ("realpath", 42), ("realpath", None), ("basename", 7), ("basename", b"x" * 100),
    ("dirname", 1.5), ("join", [b"x"]),
])
def test_path_functions_giving_odd_values(tmp_path, monkeypatch, hook, result):
    target = tmp_path / "book.xlsx"
    target.write_bytes(b"old")
    monkeypatch.setattr(os.path, hook, lambda *a: result)
    try:
        export(target)
    except Exception as e:
        assert not isinstance(e, SystemError)
    monkeypatch.undo()
    # Whatever the hook gave, the old file is either whole or a finished workbook.
    assert target.read_bytes() == b"old" or cell_a2(target) == "new"


def test_path_object_giving_neither_text_nor_bytes(tmp_path):
    class Odd(BytesPath):
        def __fspath__(self):
            return 3

    with pytest.raises(TypeError):
        export(Odd(tmp_path / "x.xlsx"))
    assert os.listdir(tmp_path) == []


def test_fifo_is_written_into_not_replaced(tmp_path):
    fifo = tmp_path / "pipe.xlsx"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    try:
        export(fifo)
    finally:
        reader.join(10)
        if reader.is_alive():  # nothing opened the pipe for writing: let the reader go
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            reader.join(10)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert cell_a2(io.BytesIO(received[0])) == "new"
    assert os.listdir(tmp_path) == ["pipe.xlsx"]


def test_device_node_stays_a_device(tmp_path):
    node = tmp_path / "null.xlsx"
    null = os.stat("/dev/null")
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, null.st_rdev)
        node.write_bytes(b"probe")
    except OSError as e:
        pytest.skip(f"no device nodes here: {e}")
    export(node)
    after = os.lstat(node)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == null.st_rdev
    assert os.listdir(tmp_path) == ["null.xlsx"]


def test_hard_link_keeps_both_names_on_one_file(tmp_path):
    first = tmp_path / "first.xlsx"
    export(first, [{"a": "old"}])
    second = tmp_path / "second.xlsx"
    os.link(first, second)
    export(first)
    assert os.path.samefile(first, second) and os.stat(first).st_nlink == 2
    assert cell_a2(second) == "new"
    assert sorted(os.listdir(tmp_path)) == ["first.xlsx", "second.xlsx"]


def test_single_regular_file_is_replaced_whole(tmp_path):
    target = tmp_path / "book.xlsx"
    target.write_bytes(b"old")
    target.chmod(0o604)
    before = os.stat(target).st_ino
    export(target)
    after = os.stat(target)
    assert after.st_ino != before  # a new file moved into place, not the old one rewritten
    assert stat.S_IMODE(after.st_mode) == 0o604 and cell_a2(target) == "new"


@pytest.mark.parametrize("loop", [["a.xlsx", "b.xlsx"], ["self.xlsx"]])
def test_symlink_loop_raises_and_stays(tmp_path, loop):
    for name, points_to in zip(loop, loop[1:] + loop[:1]):
        (tmp_path / name).symlink_to(tmp_path / points_to)
    with pytest.raises(OSError):
        export(tmp_path / loop[0])
    assert all((tmp_path / name).is_symlink() for name in loop)
    assert sorted(os.listdir(tmp_path)) == sorted(loop)


def test_dangling_symlink_creates_the_file_it_names(tmp_path):
    link = tmp_path / "link.xlsx"
    link.symlink_to(tmp_path / "made.xlsx")
    result = export(link)
    assert link.is_symlink() and result.filename == "made.xlsx" and cell_a2(tmp_path / "made.xlsx") == "new"
    (tmp_path / "gone").symlink_to(tmp_path / "no-folder" / "x.xlsx")
    with pytest.raises(FileNotFoundError):
        export(tmp_path / "gone")


@root_only
@pytest.mark.parametrize("mode", [0o640, 0o4755])
def test_file_of_another_owner_keeps_owner_group_and_mode(tmp_path, mode):
    target = tmp_path / "theirs.xlsx"
    export(target, [{"a": "old"}])
    os.chown(target, 65534, 65534)
    target.chmod(mode)
    export(target)
    after = os.stat(target)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (65534, 65534, mode)
    assert cell_a2(target) == "new"


def test_folder_refusing_the_rename_writes_in_place(tmp_path, monkeypatch):
    target = tmp_path / "book.xlsx"
    target.write_bytes(b"old")
    inode = os.stat(target).st_ino

    def refuse(src, dst, **kw):
        raise PermissionError(1, "Operation not permitted", src)

    monkeypatch.setattr(os, "replace", refuse)
    export(target)
    assert os.stat(target).st_ino == inode and cell_a2(target) == "new"
    assert os.listdir(tmp_path) == ["book.xlsx"]


@pytest.fixture
def shared_folder():
    """A world-writable sticky folder, as /tmp is, reachable by every user."""
    folder = tempfile.mkdtemp(prefix="xlsx-sticky-", dir="/tmp")
    os.chmod(folder, 0o1777)
    yield Path(folder)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)


def as_user(uid, fn):
    """fn() in a forked child that runs as `uid` with no groups of root's; its error text, if any."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into pytest
        os.close(read)
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            fn()
            message = b""
        except BaseException as e:
            message = repr(e).encode() or b"?"
        os.write(write, message)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        message = pipe.read().decode()
    os.waitpid(pid, 0)
    return message


@root_only
def test_sticky_folder_file_of_another_user_written_in_place(shared_folder):
    # root's workbook, writable by all, exported to by the user nobody: the folder
    # refuses to let nobody replace it, but writing into it is allowed.
    target = shared_folder / "shared.xlsx"
    export(target, [{"a": "old"}])  # also loads every module the save needs: the child cannot read them
    target.chmod(0o666)
    inode = os.stat(target).st_ino
    assert as_user(65534, lambda: export(target)) == ""
    after = os.stat(target)
    assert (after.st_ino, after.st_uid) == (inode, 0) and cell_a2(target) == "new"
    assert os.listdir(shared_folder) == ["shared.xlsx"]
