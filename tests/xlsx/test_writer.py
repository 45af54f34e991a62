"""The workbook writer: real workbooks written into tmp_path and read back with openpyxl."""
import builtins
import datetime
import decimal
import math
import os
import sys
from pathlib import Path

import openpyxl
import pytest

import merxly.google_trends.export.xlsx as xl
from merxly.google_trends.domain.exceptions import GoogleTrendsConfigError
from merxly.google_trends.domain.models import GoogleTrendsExportResult

MISSING = "缺少 openpyxl 依赖，无法导出 XLSX"


def export(path, rows, scenario, **kw):
    result = xl.export_rows_to_xlsx(rows=rows, output_path=path, scenario=scenario, **kw)
    book = openpyxl.load_workbook(result.path)
    assert len(book.worksheets) == 1
    return result, book.active


def values(sheet):
    return [list(r) for r in sheet.iter_rows(values_only=True)]


def widths(sheet):
    return {k: v.width for k, v in sheet.column_dimensions.items()}


def test_interest_over_time_workbook(tmp_path):
    rows = [{"date": "2024-01-0%d" % i, "isPartial": i == 3, "phone": i * 10, "tablet": i + 0.5}
            for i in range(1, 4)]
    result, sheet = export(tmp_path / "trend.xlsx", rows, "interest-over-time", geo="JP",
                           params={"keywords": ["phone", "tablet"]})

    assert result == GoogleTrendsExportResult(path=str((tmp_path / "trend.xlsx").resolve()), filename="trend.xlsx",
                                              url=(tmp_path / "trend.xlsx").resolve().as_uri())
    assert sheet.title == "Trends-JP-interest-over-time-ph"
    assert values(sheet) == [["日期", "是否部分数据", "phone", "tablet"],
                             ["2024-01-01", "否", 10, 1.5], ["2024-01-02", "否", 20, 2.5],
                             ["2024-01-03", "是", 30, 3.5]]
    assert sheet.freeze_panes == "A2"
    assert widths(sheet) == {"A": 20, "B": 16, "C": 14, "D": 16}
    for cell in sheet[1]:
        assert cell.font.b is True
        assert (cell.fill.patternType, cell.fill.fgColor.rgb) == ("solid", "00EAF2F8")
        assert cell.number_format == "General"
    for row in sheet.iter_rows(min_row=2):
        assert [c.number_format for c in row] == ["General", "General", "#,##0", "#,##0.00"]
        assert not any(c.font.b or c.fill.patternType for c in row)


def test_sheet_title_cut_at_an_apostrophe_opens_in_excel(tmp_path):
    _, sheet = export(tmp_path / "q.xlsx", [], "related-queries", geo="", params={"keyword": ["a", "b"]})
    assert sheet.title == "Trends-GLOBAL-related-queries-"


def test_empty_rows_still_give_a_workbook(tmp_path):
    result, sheet = export(tmp_path / "empty.xlsx", [], "other", geo="")
    assert values(sheet) == [["关键词", "日期", "地区", "搜索词", "搜索指数", "原始数据"]]
    assert sheet.title == "Trends-GLOBAL-other(0)"
    assert sheet.freeze_panes == "A2"
    assert widths(sheet) == {"A": 20, "B": 20, "C": 20, "D": 38, "E": 12, "F": 38}
    assert all(c.font.b for c in sheet[1])


def test_related_rows_and_generic_raw_json(tmp_path):
    rows = [{"keyword": "k", "type": "top", "query": "", "topic_title": "主题", "value": 100,
             "topic_mid": "/m/1", "topic_type": "Topic"}]
    _, sheet = export(tmp_path / "r.xlsx", rows, "related-topics", params={"keyword": "k"})
    assert values(sheet)[1] == ["k", "top", "主题", 100, "/m/1", "Topic"]
    assert sheet.title == "Trends-US-related-topics-k(1)"

    # Elements that are not dicts become one-key rows, and still count in the title.
    _, sheet = export(tmp_path / "g.xlsx", ["纯文本", {"value": 2}], "")
    assert values(sheet) == [["值"], ["纯文本"], [2]]
    assert sheet.title == "Trends-US-(2)"
    _, sheet = export(tmp_path / "n.xlsx", [{"nested": {"a": 1}}], "x")
    assert values(sheet) == [["关键词", "日期", "地区", "搜索词", "搜索指数", "原始数据"],
                             [None, None, None, None, None, '{"nested": {"a": 1}}']]


def test_cell_values_and_number_formats_read_back(tmp_path):
    row = {"t": True, "f": False, "i": 3, "w": 2.0, "h": 2.5, "s": "12", "n": None, "d": decimal.Decimal("1.5"),
           "neg": -1234, "big": 2**53}
    _, sheet = export(tmp_path / "v.xlsx", [row], "x")
    got = {sheet.cell(1, i).value: sheet.cell(2, i) for i in range(1, sheet.max_column + 1)}
    expected = {"t": ("是", "General"), "f": ("否", "General"), "i": (3, "#,##0"), "w": (2, "#,##0"),
                "h": (2.5, "#,##0.00"), "s": ("12", "General"), "n": (None, "General"),
                "d": (1.5, "General"), "neg": (-1234, "#,##0"), "big": (2**53, "#,##0")}
    assert {k: (c.value, c.number_format) for k, c in got.items()} == expected

    # The column scans pass over list and dict values, so a fixed table brings them to cells.
    _, sheet = export(tmp_path / "j.xlsx", [{"keyword": [1, 2], "type": {"城市": "北京"}}], "related-queries")
    assert [sheet["A2"].value, sheet["B2"].value] == ["[1, 2]", '{"城市": "北京"}']
    assert sheet["A2"].number_format == "General"


def test_texts_stay_texts(tmp_path):
    # Search data that reads as a formula or an error value to a spreadsheet is still written as text,
    # in the header (a keyword column's title is its key) as in the data cells.
    texts = ['=HYPERLINK("http://example.invalid/?"&A1,"click")', "=1+1", "#N/A", "#DIV/0!", "=", "'=x",
             " =lead", "plain"]
    rows = [{"date": text, "=SUM(A1:A9)": text, "n": 3, "f": 2.5, "b": True, "none": None} for text in texts]
    _, sheet = export(tmp_path / "t.xlsx", rows, "interest-over-time")
    header = sheet[1]
    assert [(c.value, c.data_type) for c in header] == [(t, "s") for t in ("日期", "是否部分数据", "=SUM(A1:A9)", "n",
                                                                           "f", "b", "none")]
    for text, row in zip(texts, sheet.iter_rows(min_row=2)):
        assert [(c.value, c.data_type) for c in row] == [(text, "s"), ("否", "s"), (text, "s"), (3, "n"),
                                                         (2.5, "n"), ("是", "s"), (None, "n")]
        assert [c.number_format for c in row[3:5]] == ["#,##0", "#,##0.00"]


@pytest.mark.parametrize("value, expected", [
    (True, "是"), (False, "否"), ([1, 2], "[1, 2]"), ({"城市": "北京"}, '{"城市": "北京"}'),
    (type("L", (list,), {})([None]), "[null]"), ((1, 2), (1, 2)), (None, None), ("x", "x"), (1, 1),
])
def test_cell_value(value, expected):
    assert xl._cell_value(value) == expected


class Cell:
    """Stands in for an openpyxl cell: a value and a settable number format."""

    def __init__(self, value):
        self.value = value


@pytest.mark.parametrize("value, fmt", [
    (3, "#,##0"), (2.0, "#,##0"), (2.5, "#,##0.00"), (math.nan, "#,##0.00"), (math.inf, "#,##0.00"),
    (-math.inf, "#,##0.00"), (-0.0, "#,##0"), (10**20, "#,##0"), (True, None), (False, None), ("12", None),
    (None, None), (decimal.Decimal(2), None), (1 + 0j, None),
])
def test_apply_number_format(value, fmt):
    cell = Cell(value)
    assert xl._apply_number_format(cell) is None
    assert getattr(cell, "number_format", None) == fmt


def test_apply_number_format_errors_and_rebinding(monkeypatch):
    with pytest.raises(OverflowError):
        xl._apply_number_format(Cell(10**400))
    with pytest.raises(AttributeError):
        xl._apply_number_format(object())
    monkeypatch.setattr(xl, "Real", decimal.Decimal)
    cell = Cell(decimal.Decimal("1.25"))
    xl._apply_number_format(cell)
    assert cell.number_format == "#,##0.00"


@pytest.mark.parametrize("kw, title", [
    (dict(scenario="interest-over-time", geo="US", params={"keywords": ["phone", "tablet"]}, rows=[0] * 10),
     "Trends-US-interest-over-time-phone(10)"),
    (dict(scenario="realtime-trending", geo="JP", params={}, rows=[0] * 20), "Trends-JP-realtime-trending(20)"),
    (dict(scenario="s", geo="", params={}, rows=[]), "Trends-GLOBAL-s(0)"),
    (dict(scenario="s", geo="us", params={"keyword": "", "keywords": [], "kw_list": ["z"]}, rows=[]),
     "Trends-us-s-z(0)"),
    (dict(scenario="related-queries", geo="US", params={"keyword": ["a", "b"]}, rows=[1, 2, 3]),
     "Trends-US-related-queries-['a', 'b'](3)"),
    (dict(scenario="s", geo="US", params={"keyword": 7}, rows=[1]), "Trends-US-s-7(1)"),
    (dict(scenario="s", geo="US", params={"keyword": 0, "keywords": (1,)}, rows=[1]), "Trends-US-s-(1,)(1)"),
    (dict(scenario="s", geo="US", params={"keywords": [0, 1], "kw_list": "kw"}, rows=[]), "Trends-US-s-kw(0)"),
    (dict(scenario=" S ", geo=" x ", params={"keyword": "a/b:c?"}, rows=[]), "Trends- x - S -a/b:c?(0)"),
])
def test_sheet_title(kw, title):
    assert xl._sheet_title(**kw) == title


@pytest.mark.parametrize("raw, safe", [
    ("Trends-US-interest-over-time-phone(10)", "Trends-US-interest-over-time-ph"),
    ("Trends-JP-realtime-trending(20)", "Trends-JP-realtime-trending(20)"),
    ("Trends-US-related-queries-['a', 'b'](3)", "Trends-US-related-queries-'a', "),
    ("Trends-US-s-a/b:c?(0)", "Trends-US-s-abc(0)"),
    ("", "GoogleTrends"), ("*/:?[]\\", "GoogleTrends"), ("  ", "  "),
    ("日" * 40, "日" * 31), ("a*" * 40, "a" * 31), ("\U0001f600" * 32, "\U0001f600" * 31),
    # Excel refuses a sheet name that starts or ends with an apostrophe; inner ones are fine.
    ("Trends-GLOBAL-related-queries-['a', 'b'](0)", "Trends-GLOBAL-related-queries-"),
    ("'" + "x" * 40, "x" * 30), ("''a'b''", "a'b"), ("'", "GoogleTrends"), ("['*']", "GoogleTrends"),
    ("x" * 29 + "''y", "x" * 29),
])
def test_safe_sheet_title(raw, safe):
    assert xl._safe_sheet_title(raw) == safe


@pytest.mark.parametrize("title, width", [
    ("原始数据", 38), ("相关查询/主题", 38), ("标题", 38), ("搜索词", 38), ("日期", 20), ("地区代码", 20),
    ("关键词", 20), ("topic_mid", 20), ("搜索指数", 12), ("traffic", 18), ("是否部分数据", 16), ("类型", 12),
    ("值", 12), ("排名", 12), ("phone", 14), ("", 12), ("abcdefghij", 24), ("Topic", 14),
    ("日期-相关", 38), ("x" * 9, 22),
])
def test_column_width(title, width):
    assert xl._column_width(title) == width


def test_relative_path_without_extension_and_symlinks(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    result = xl.export_rows_to_xlsx(rows=[{"a": 1}], output_path=Path("link/new/deeper/report"), scenario="x")
    saved = tmp_path / "real" / "new" / "deeper" / "report"
    assert saved.is_file() and not (tmp_path / "real/new/deeper/report.xlsx").exists()
    assert result.path == str(saved) and result.filename == "report" and result.url == saved.as_uri()
    with saved.open("rb") as f:
        assert openpyxl.load_workbook(f).active["A2"].value == 1
    # An existing file is simply written over.
    xl.export_rows_to_xlsx(rows=[{"a": 2}], output_path=Path("link/new/deeper/report"), scenario="x")
    with saved.open("rb") as f:
        assert openpyxl.load_workbook(f).active["A2"].value == 2


def test_result_record_is_built_from_the_resolved_path(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(xl, "GoogleTrendsExportResult", lambda **kw: calls.append(list(kw.items())) or "made")
    assert xl.export_rows_to_xlsx(rows=[], output_path=tmp_path / "a.xlsx", scenario="x") == "made"
    path = tmp_path.resolve() / "a.xlsx"
    assert calls == [[("path", str(path)), ("filename", "a.xlsx"), ("url", path.as_uri())]]


def test_writer_goes_through_the_module_functions(tmp_path, monkeypatch):
    log = []
    real = {n: getattr(xl, n) for n in ("_normalize_row", "_columns_for_scenario", "_sheet_title", "_column_value",
                                        "_cell_value", "_column_width")}

    def spy(name):
        def call(*a, **kw):
            log.append(name)
            return real[name](*a, **kw)
        return call

    for name in real:
        monkeypatch.setattr(xl, name, spy(name))
    monkeypatch.setattr(xl, "_safe_sheet_title", lambda value: log.append(value) or "custom")
    _, sheet = export(tmp_path / "s.xlsx", [1, 2], "suggestions", params={"kw_list": ["q"]})
    assert sheet.title == "custom"
    assert log == (["_normalize_row"] * 2 + ["_columns_for_scenario", "_sheet_title",
                                             "Trends-US-suggestions-q(2)"]
                   + ["_column_value", "_cell_value"] * 6 + ["_column_width"] * 3)


def test_openpyxl_missing(tmp_path, monkeypatch):
    target = tmp_path / "new" / "x.xlsx"
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    with pytest.raises(GoogleTrendsConfigError) as info:
        xl.export_rows_to_xlsx(rows=[None], output_path=target, scenario="x")
    assert str(info.value) == MISSING
    assert isinstance(info.value.__cause__, ModuleNotFoundError) and info.value.__suppress_context__
    assert not target.parent.exists()


@pytest.mark.parametrize("failing, error", [("openpyxl.styles", ModuleNotFoundError), ("openpyxl.utils", None),
                                            ("openpyxl", ImportError)])
def test_import_errors_of_openpyxl(tmp_path, monkeypatch, failing, error):
    real_import = builtins.__import__

    def fake_import(name, *args, **kwargs):
        if name == failing:
            raise (error or ModuleNotFoundError)(f"no {name}")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", fake_import)
    with pytest.raises(Exception) as info:
        xl.export_rows_to_xlsx(rows=[], output_path=tmp_path / "a" / "x.xlsx", scenario="x")
    if error is ImportError:  # not a missing module: passes through unchanged
        assert type(info.value) is ImportError and str(info.value) == "no openpyxl"
    else:
        assert type(info.value) is GoogleTrendsConfigError and str(info.value.__cause__) == f"no {failing}"
    assert not (tmp_path / "a").exists()


@pytest.mark.parametrize("kw, message", [
    (dict(rows=(), scenario="x"), "Argument 'rows' has incorrect type (expected list, got tuple)"),
    (dict(rows=[], scenario=b"x"), "Argument 'scenario' has incorrect type (expected str, got bytes)"),
    (dict(rows=[], scenario="x", geo=None), "Argument 'geo' has incorrect type (expected str, got NoneType)"),
    (dict(rows=[], scenario="x", params=[]), "Argument 'params' has incorrect type (expected dict or None, got list)"),
    (dict(rows=[]), "export_rows_to_xlsx() missing 1 required keyword-only argument: 'scenario'"),
])
def test_argument_errors(tmp_path, kw, message):
    with pytest.raises(TypeError) as info:
        xl.export_rows_to_xlsx(output_path=tmp_path / "a" / "x.xlsx", **kw)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        xl.export_rows_to_xlsx([], tmp_path / "x.xlsx", "x")
    assert not (tmp_path / "a").exists()


def test_plain_text_path_fails_before_anything_is_made(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(AttributeError):
        xl.export_rows_to_xlsx(rows=[{"a": 1}], output_path="sub/x.xlsx", scenario="x")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):  # a bad row fails in the column scan, before that
        xl.export_rows_to_xlsx(rows=[{1: 2}], output_path="sub/x.xlsx", scenario="x")


@pytest.mark.parametrize("rows, scenario, error", [
    ([{"a": (1, 2)}], "x", ValueError),                         # openpyxl refuses the value
    ([{"a": 10**400}], "x", OverflowError),                     # too large for a double
    ([{"keyword": [{1, 2}]}], "related-queries", TypeError),    # JSON cannot represent a set
    ([{"s": [{1}]}], "x", TypeError),                           # nor in the raw-data column
    ([type("D", (dict,), {})()], "x", TypeError),
])
def test_cell_errors_leave_an_existing_file_untouched(tmp_path, rows, scenario, error):
    target = tmp_path / "keep.xlsx"
    target.write_bytes(b"previous")
    with pytest.raises(error):
        xl.export_rows_to_xlsx(rows=rows, output_path=target, scenario=scenario)
    assert target.read_bytes() == b"previous"


def test_file_system_errors(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        xl.export_rows_to_xlsx(rows=[], output_path=tmp_path / "file" / "x.xlsx", scenario="x")
    (tmp_path / "dir.xlsx").mkdir()
    with pytest.raises(OSError):
        xl.export_rows_to_xlsx(rows=[], output_path=tmp_path / "dir.xlsx", scenario="x")
    assert sorted(os.listdir(tmp_path)) == ["dir.xlsx", "file"]  # the finished workbook did not stay behind


class InterruptedStamp(datetime.datetime):
    """openpyxl reads tzinfo only while it writes the sheet: the save stops half-way."""

    @property
    def tzinfo(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("value, error", [
    (datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc), TypeError),  # refused by openpyxl's writer
    (InterruptedStamp(2024, 1, 1), KeyboardInterrupt),
])
@pytest.mark.parametrize("existing", [True, False])
def test_failed_save_keeps_the_existing_workbook(tmp_path, value, error, existing):
    target = tmp_path / "out" / "trend.xlsx"
    if existing:
        xl.export_rows_to_xlsx(rows=[{"a": "kept"}], output_path=target, scenario="x")
        before = target.read_bytes()
    with pytest.raises(error):
        xl.export_rows_to_xlsx(rows=[{"a": "new"}, {"a": value}], output_path=target, scenario="x")
    if existing:
        assert target.read_bytes() == before
        assert openpyxl.load_workbook(target).active["A2"].value == "kept"
        assert os.listdir(target.parent) == ["trend.xlsx"]
    else:  # the folder made for it stays, empty
        assert os.listdir(target.parent) == []


def test_linked_workbook_is_written_through_the_link(tmp_path):
    (tmp_path / "shared").mkdir()
    real = tmp_path / "shared" / "book.xlsx"
    real.write_bytes(b"old")
    link = tmp_path / "out" / "link.xlsx"
    link.parent.mkdir()
    link.symlink_to(real)
    result, sheet = export(link, [{"a": 1}], "x")
    assert link.is_symlink() and sheet["A2"].value == 1
    assert (result.path, result.filename, result.url) == (str(real), "book.xlsx", real.as_uri())
    assert os.listdir(tmp_path / "shared") == ["book.xlsx"] and os.listdir(tmp_path / "out") == ["link.xlsx"]


def test_file_modes(tmp_path):
    kept = tmp_path / "kept.xlsx"
    kept.write_bytes(b"old")
    kept.chmod(0o640)
    xl.export_rows_to_xlsx(rows=[], output_path=kept, scenario="x")
    assert kept.stat().st_mode & 0o7777 == 0o640
    # A new workbook gets the mode of any newly created file, not a private temporary one's.
    (tmp_path / "plain").write_bytes(b"")
    xl.export_rows_to_xlsx(rows=[], output_path=tmp_path / "new.xlsx", scenario="x")
    assert (tmp_path / "new.xlsx").stat().st_mode == (tmp_path / "plain").stat().st_mode


def test_folder_refusing_new_files_saves_in_place(tmp_path, monkeypatch):
    # A writable workbook in a folder that takes no new file (as root, only a
    # refused exclusive create can show it) is still overwritten.
    import io
    target = tmp_path / "book.xlsx"
    target.write_bytes(b"old")
    real_open = io.open

    def refusing(file, mode="r", *args, **kwargs):
        if mode == "xb":
            raise PermissionError(13, "Permission denied", file)
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(io, "open", refusing)
    result, sheet = export(target, [{"a": "new"}], "x")
    assert sheet["A2"].value == "new" and os.listdir(tmp_path) == ["book.xlsx"]
