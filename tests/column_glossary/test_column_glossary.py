import inspect
import pathlib
import re

import pytest

from merxly.seller_sprite.export import column_glossary as cg

REFERENCE = ("tmp", "lumenkit", "src", "lumenkit", "reference")


@pytest.fixture
def no_discovery(monkeypatch):
    """Fails the test if the search for a reference folder runs."""
    def refuse():
        raise AssertionError("the reference folder was searched")
    monkeypatch.setattr(cg, "_discover_reference_root", refuse)


def write(path, text, encoding="utf-8"):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding=encoding)
    return path


# ---- module surface -----------------------------------------------------------

def test_module_namespace_in_order():
    names = [n for n in vars(cg) if not n.startswith("__")]
    assert names == ["re", "Path", "BUILTIN_FIELD_TITLES", "load_column_glossary", "_discover_reference_root",
                     "_load_markdown_tables", "_parse_markdown_row", "_split_field_names", "_is_field_name",
                     "_clean_desc"]
    assert cg.__doc__ == "卖家精灵字段中文字典。"
    assert cg.re is re and cg.Path is pathlib.Path


@pytest.mark.parametrize("name, signature, doc", [
    ("load_column_glossary", "(reference_root: 'Path | None' = None) -> 'dict[str, str]'",
     "加载字段中文字典，内置字典优先保证可用。"),
    ("_discover_reference_root", "() -> 'Path | None'", "尝试发现 lumenkit reference 目录。"),
    ("_load_markdown_tables", "(root: 'Path') -> 'dict[str, str]'", "从 Markdown 表格中提取 `字段 -> 说明`。"),
    ("_parse_markdown_row", "(line: 'str') -> 'tuple[str, str] | None'", None),
    ("_split_field_names", "(value: 'str') -> 'list[str]'", None),
    ("_is_field_name", "(value: 'str') -> 'bool'", None),
    ("_clean_desc", "(value: 'str') -> 'str'", None),
])
def test_function_metadata(name, signature, doc):
    f = getattr(cg, name)
    assert str(inspect.signature(f)) == signature
    assert f.__doc__ == doc
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, cg.__name__)
    assert f.__kwdefaults__ is None


def test_builtin_titles():
    titles = cg.BUILTIN_FIELD_TITLES
    assert type(titles) is dict and len(titles) == 48
    keys = list(titles)
    assert keys[:4] == ["asin", "sku", "brand", "title"]
    assert keys[-3:] == ["spr", "relevancy", "trafficPercentage"]
    assert keys.index("keyword") + 1 == keys.index("keywords")
    for key, title in [("parent", "父ASIN"), ("questions", "Q&A"), ("bestSeller", "Best Seller标识"),
                       ("newRelease", "New Release标识"), ("amazonChoice", "AC推荐词"), ("keyword", "关键词"),
                       ("keywords", "关键词"), ("bid", "PPC竞价"), ("supplyDemandRatio", "需供比"),
                       ("category1Name", "大类目")]:
        assert titles[key] == title


# ---- one row ------------------------------------------------------------------

@pytest.mark.parametrize("line, expected", [
    ("| asin | 商品编号 |", ("asin", "商品编号")),
    ("| price | number | 售价 |", ("price", "售价")),
    ("| price | number |  |", None),                       # empty last cell: the middle one is not used
    ("| 字段 | 说明 |", None),
    ("| 参数 | 类型 | 说明 |", None),
    ("| Field | Description |", None),
    ("| field | lower-case is a name |", ("field", "lower-case is a name")),
    ("|---|---|", None),
    ("| x | a --- b |", None),
    ("| -- | -- |", ("--", "--")),                      # passes the row test, names no field
    (" | asin | x |", None),
    ("asin | x", None),
    ("|| a | b ||", ("a", "b")),
    ("| `asin` | `ASIN 码` |", ("asin", "ASIN 码")),
    ("| a |", None),
    ("|  | desc |", None),
    ("| a | \t many   spaces\t |", ("a", "many spaces")),
    ("| a | " + "长" * 50 + " |", ("a", "长" * 40)),
    ("| a | b | c | d |\n", ("a", "d")),
])
def test_parse_markdown_row(line, expected):
    assert cg._parse_markdown_row(line) == expected


@pytest.mark.parametrize("cell, names", [
    ("asin", ["asin"]),
    ("items[].asin / items[].price", ["asin", "price"]),
    ("badge.{bestSeller, amazonChoice}", ["bestSeller", "amazonChoice"]),
    ("nodeLabel.path", ["nodeLabel.path"]),
    ("`a` / `b`", []),
    ("asin, asin", ["asin", "asin"]),
    ("类目路径", []),
    ("a b / 9x / _x / ok_1", ["ok_1"]),
    ("", []),
])
def test_split_field_names(cell, names):
    assert cg._split_field_names(cell) == names


@pytest.mark.parametrize("value, expected", [
    ("a", True), ("a.b_9", True), ("Z9", True), ("9a", False), ("_a", False), ("", False),
    ("a\n", False), ("é", False), ("aé", False), ("a-b", False), ("a b", False),
])
def test_is_field_name(value, expected):
    assert cg._is_field_name(value) is expected


@pytest.mark.parametrize("value, expected", [
    ("  a\t\tb \u3000 c\n", "a b c"),
    ("x" * 41, "x" * 40),
    ("\U0001f600" * 45, "\U0001f600" * 40),
    ("   ", ""),
])
def test_clean_desc(value, expected):
    assert cg._clean_desc(value) == expected


@pytest.mark.parametrize("fn", [cg._parse_markdown_row, cg._split_field_names, cg._is_field_name, cg._clean_desc])
def test_text_arguments_are_enforced(fn):
    name = fn.__name__
    param = next(iter(inspect.signature(fn).parameters))
    for bad, got in [(None, "NoneType"), (b"| a | b |", "bytes"), (type("S", (str,), {})("a"), "S")]:
        with pytest.raises(TypeError) as info:
            fn(bad)
        assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing 1 required positional argument: '{param}'$"):
        fn()


# ---- tables and the glossary ----------------------------------------------------

def test_tables_first_description_wins_in_walk_order(tmp_path):
    write(tmp_path / "a.md", "| brandNew | 新品 |\n| brandNew | 后写 |\n| asin | 说明 |\n")
    write(tmp_path / "sub" / "deep" / "c.md", "| deepField | 深层 |\n| onlyTop | 被覆盖? |\n")
    write(tmp_path / "sub" / "b.md", "| brandNew | 子目录 |\n| subField | 子 |\n")
    write(tmp_path / "notes.txt", "| ignored | txt |\n")
    tables = cg._load_markdown_tables(tmp_path)
    assert type(tables) is dict
    assert tables["brandNew"] == "新品"
    assert tables["asin"] == "说明"
    # Files of a folder before its sub-folders, sub-folders depth first.
    assert list(tables) == ["brandNew", "asin", "subField", "deepField", "onlyTop"]
    assert "ignored" not in tables


def test_tables_text_decoding_and_line_ends(tmp_path):
    write(tmp_path / "bom.md", "| bomField | 不读 |\n| second | 读 |\n", encoding="utf-8-sig")
    write(tmp_path / "bad.md", b"| bad\xff | \xfe\xff\xe4\xb8\xad |\r\n| cr | one\rlf | two\x0bsep | \xe2\x80\xa8|\n")
    write(tmp_path / "ls.md", "| ls | a\u2028| next | b |")
    tables = cg._load_markdown_tables(tmp_path)
    assert tables["second"] == "读"
    assert "bomField" not in tables
    assert tables["bad"] == "中"
    assert tables["cr"] == "one"
    assert "lf" not in tables and "sep" not in tables
    assert (tables["ls"], tables["next"]) == ("a", "b")


def test_glossary_with_tables(tmp_path, no_discovery):
    write(tmp_path / "fields.md", "\n".join([
        "# Export fields",
        "| 字段 | 类型 | 说明 |",
        "|------|------|------|",
        "| extraOne | int | 第一个额外字段 |",
        "| asin | str | 表格里的 ASIN |",
        "| items[].keywordRank / items[].extraTwo | int | 排名   信息 |",
        "| badge.{bestSeller,amazonChoice} | bool | 标识 |",
    ]))
    glossary = cg.load_column_glossary(tmp_path)
    tables = ["extraOne", "asin", "keywordRank", "extraTwo", "bestSeller", "amazonChoice"]
    rest = [k for k in cg.BUILTIN_FIELD_TITLES if k not in tables]
    assert list(glossary) == tables + rest
    assert glossary["extraOne"] == "第一个额外字段"
    assert glossary["extraTwo"] == "排名 信息"
    assert glossary["asin"] == "ASIN"
    assert glossary["bestSeller"] == "Best Seller标识"
    assert {k: glossary[k] for k in cg.BUILTIN_FIELD_TITLES} == cg.BUILTIN_FIELD_TITLES


def test_glossary_reads_the_tables_again_at_every_call(tmp_path, no_discovery):
    table = write(tmp_path / "t.md", "| volatile | 第一版 |\n")
    assert cg.load_column_glossary(tmp_path)["volatile"] == "第一版"
    table.write_text("| volatile | 第二版 |\n", encoding="utf-8")
    assert cg.load_column_glossary(reference_root=tmp_path)["volatile"] == "第二版"


def test_glossary_without_tables_is_a_fresh_copy_of_the_builtin_titles(tmp_path, monkeypatch):
    monkeypatch.setattr(cg, "_discover_reference_root", lambda: None)
    first = cg.load_column_glossary()
    assert first == cg.BUILTIN_FIELD_TITLES and list(first) == list(cg.BUILTIN_FIELD_TITLES)
    assert type(first) is dict and first is not cg.BUILTIN_FIELD_TITLES
    first["asin"] = "changed"
    first.clear()
    assert cg.load_column_glossary()["asin"] == "ASIN" == cg.BUILTIN_FIELD_TITLES["asin"]


@pytest.mark.parametrize("make_root", [
    lambda tmp: tmp / "missing",
    lambda tmp: write(tmp / "file.md", "| fileField | 文件 |\n"),
    lambda tmp: tmp,
])
def test_given_root_that_yields_nothing(tmp_path, no_discovery, make_root):
    assert cg.load_column_glossary(make_root(tmp_path)) == cg.BUILTIN_FIELD_TITLES


def test_false_root_starts_the_search(tmp_path, monkeypatch):
    write(tmp_path / "t.md", "| found | 找到 |\n")
    searched = []
    monkeypatch.setattr(cg, "_discover_reference_root", lambda: searched.append(1) or tmp_path)
    for root in (None, "", 0, False):
        assert cg.load_column_glossary(root)["found"] == "找到"
    assert len(searched) == 4
    monkeypatch.setattr(cg, "_discover_reference_root", lambda: None)
    assert cg.load_column_glossary() == cg.BUILTIN_FIELD_TITLES


def test_reading_errors_propagate(tmp_path, no_discovery):
    (tmp_path / "folder.md").mkdir()
    with pytest.raises(IsADirectoryError):
        cg.load_column_glossary(tmp_path)


def test_stand_in_root_objects_serve(no_discovery):
    class Entry:
        def __init__(self, text):
            self.text = text
            self.calls = []

        def read_text(self, **kwargs):
            self.calls.append(kwargs)
            return self.text

    class Root:
        def __init__(self, *entries):
            self.entries = entries
            self.patterns = []

        def exists(self):
            return True

        def rglob(self, pattern):
            self.patterns.append(pattern)
            return iter(self.entries)

    entry = Entry("| fromStandIn | 替身 |")
    root = Root(entry)
    assert cg.load_column_glossary(root)["fromStandIn"] == "替身"
    assert root.patterns == ["*.md"]
    assert entry.calls == [{"encoding": "utf-8", "errors": "ignore"}]


def test_rebound_module_names_take_effect(tmp_path, monkeypatch, no_discovery):
    write(tmp_path / "t.md", "| one | 描述 |\n")
    monkeypatch.setattr(cg, "BUILTIN_FIELD_TITLES", {"only": "唯一"})
    monkeypatch.setattr(cg, "_clean_desc", lambda value: "<" + value + ">")
    assert cg.load_column_glossary(tmp_path) == {"one": "<描述>", "only": "唯一"}
    monkeypatch.setattr(cg, "_split_field_names", lambda value: [value, "twin"])
    assert cg._load_markdown_tables(tmp_path) == {"one": "<描述>", "twin": "<描述>"}
    monkeypatch.setattr(cg, "_parse_markdown_row", lambda line: ("a", "b", "c"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        cg._load_markdown_tables(tmp_path)


def test_rebound_re_is_used_and_results_are_checked(monkeypatch):
    class FakeRe:
        @staticmethod
        def sub(pattern, repl, value):
            return b"bytes"

        @staticmethod
        def fullmatch(pattern, value):
            return None

    monkeypatch.setattr(cg, "re", FakeRe)
    assert cg._is_field_name("asin") is False
    with pytest.raises(TypeError, match=r"^_clean_desc\(\) returned incorrect type \(expected str, got bytes\)$"):
        cg._clean_desc("x")


# ---- discovery ----------------------------------------------------------------------

def test_discovery_prefers_the_working_folder(tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    under_parent = tmp_path.joinpath(*REFERENCE)
    under_cwd = work.joinpath(*REFERENCE)
    under_parent.mkdir(parents=True)
    assert cg._discover_reference_root() == under_parent
    under_cwd.mkdir(parents=True)
    found = cg._discover_reference_root()
    assert found == under_cwd and isinstance(found, pathlib.Path)

    write(under_cwd / "t.md", "| cwdField | 当前 |\n")
    write(under_parent / "t.md", "| parentField | 上级 |\n")
    glossary = cg.load_column_glossary()
    assert "cwdField" in glossary and "parentField" not in glossary


def test_discovery_builds_all_candidates_then_tests_them_in_order(monkeypatch):
    events = []

    class FakePath:
        def __init__(self, text, present=False):
            self.text, self.present = text, present

        @classmethod
        def cwd(cls):
            events.append("cwd")
            return cls("/w")

        @property
        def parent(self):
            return FakePath(self.text.rsplit("/", 1)[0] or "/")

        def __truediv__(self, part):
            return FakePath(self.text.rstrip("/") + "/" + part)

        def exists(self):
            events.append(self.text)
            return self.present

    monkeypatch.setattr(cg, "Path", FakePath)
    assert cg._discover_reference_root() is None
    suffix = "/" + "/".join(REFERENCE)
    fixed = events[-1]
    assert events == ["cwd", "cwd", "/w" + suffix, suffix, fixed]
    assert fixed.startswith("/") and fixed.endswith("/lumenkit/reference")

    monkeypatch.setattr(FakePath, "exists", lambda self: events.append(self.text) or self.text == suffix)
    events.clear()
    found = cg._discover_reference_root()
    assert found.text == suffix and events == ["cwd", "cwd", "/w" + suffix, suffix]

    # The fixed folder is the last resort, made with Path from its one absolute text.
    monkeypatch.setattr(FakePath, "exists", lambda self: self.text == fixed)
    found = cg._discover_reference_root()
    assert type(found) is FakePath and found.text == fixed


def test_lost_working_folder_ends_the_load(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(FileNotFoundError):
        cg.load_column_glossary()
    assert cg.load_column_glossary(tmp_path) == cg.BUILTIN_FIELD_TITLES  # a given folder needs no search


def test_discovery_without_candidates(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fixed = [e for e in _candidates(monkeypatch)][-1]
    if pathlib.Path(fixed).exists():
        pytest.skip("a lumenkit checkout is present on this machine")
    assert cg._discover_reference_root() is None
    assert cg.load_column_glossary() == cg.BUILTIN_FIELD_TITLES


def _candidates(monkeypatch):
    seen = []
    real = pathlib.Path

    class Recording(type(real())):
        def exists(self):
            seen.append(str(self))
            return False

    with monkeypatch.context() as m:
        m.setattr(cg, "Path", Recording)
        cg._discover_reference_root()
    return seen
