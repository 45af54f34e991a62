"""Module shape, the column tables and the rules that choose a sheet's columns."""
import dataclasses
import inspect
import json
import numbers
import os
import pathlib
import sys
import typing

import pytest

import merxly.google_trends.export.xlsx as xl
from merxly.google_trends.domain.exceptions import GoogleTrendsConfigError
from merxly.google_trends.domain.models import GoogleTrendsExportResult

C = xl.ExportColumn

TABLES = {
    "INTEREST_TIME_COLUMNS": [("日期", "date", None, None), ("是否部分数据", "isPartial", "bool", None)],
    "REGION_COLUMNS": [("地区", "geo_name", None, None), ("地区代码", "geoCode", None, None)],
    "RELATED_COLUMNS": [("关键词", "keyword", None, None), ("类型", "type", None, None),
                        ("相关查询/主题", "query", None, "topic_title"), ("值", "value", None, None),
                        ("topic_mid", "topic_mid", None, None), ("topic_type", "topic_type", None, None)],
    "SUGGESTION_COLUMNS": [("标题", "title", None, None), ("类型", "type", None, None),
                           ("topic_mid", "mid", None, None)],
    "TRENDING_COLUMNS": [("排名", "rank", None, None), ("搜索词", "search_term", None, None),
                         ("traffic", "traffic", None, None)],
    "GENERIC_COLUMNS": [("关键词", "keyword", None, None), ("日期", "date", None, None),
                        ("地区", "geo_name", None, None), ("搜索词", "search_term", None, None),
                        ("搜索指数", "value", None, None), ("原始数据", None, "rowJson", None)],
}

FUNCTIONS = ["export_rows_to_xlsx", "_columns_for_scenario", "_with_dynamic_keyword_columns", "_merge_columns",
             "_generic_columns", "_fields", "_normalize_row", "_column_value", "_get_value", "_cell_value",
             "_apply_number_format", "_sheet_title", "_safe_sheet_title", "_column_width", "_title_for_field",
             "_first", "_is_blank"]


def key_column(key, title=None):
    return C(title or key, key)


def test_module_namespace_in_order():
    names = [n for n in vars(xl) if not n.startswith("__")]
    assert names == ["json", "dataclass", "Real", "Path", "Any", "GoogleTrendsConfigError",
                     "GoogleTrendsExportResult", "ExportColumn", *TABLES, *FUNCTIONS]
    assert xl.__doc__ == "Google Trends XLSX export."
    assert (xl.json, xl.dataclass, xl.Real, xl.Path, xl.Any) == (
        json, dataclasses.dataclass, numbers.Real, pathlib.Path, typing.Any)
    assert xl.GoogleTrendsConfigError is GoogleTrendsConfigError
    assert xl.GoogleTrendsExportResult is GoogleTrendsExportResult


def test_import_does_not_load_openpyxl():
    import subprocess
    code = ("import sys, merxly.google_trends.export.xlsx; "
            "print(any(m == 'openpyxl' or m.startswith('openpyxl.') for m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": str(pathlib.Path(xl.__file__).parents[3])})
    assert out.stdout.strip() == "False"


SIGNATURES = {
    "export_rows_to_xlsx": "(*, rows: 'list[dict[str, Any]]', output_path: 'Path', scenario: 'str', "
                           "geo: 'str' = 'US', params: 'dict[str, Any] | None' = None) -> 'GoogleTrendsExportResult'",
    "_columns_for_scenario": "(scenario: 'str', rows: 'list[dict[str, Any]]') -> 'list[ExportColumn]'",
    "_with_dynamic_keyword_columns": "(base: 'list[ExportColumn]', rows: 'list[dict[str, Any]]', *, "
                                     "skip: 'set[str]') -> 'list[ExportColumn]'",
    "_merge_columns": "(base: 'list[ExportColumn]', rows: 'list[dict[str, Any]]') -> 'list[ExportColumn]'",
    "_generic_columns": "(rows: 'list[dict[str, Any]]') -> 'list[ExportColumn]'",
    "_fields": "(rows: 'list[dict[str, Any]]') -> 'list[str]'",
    "_normalize_row": "(row: 'Any') -> 'dict[str, Any]'",
    "_column_value": "(row: 'dict[str, Any]', column: 'ExportColumn') -> 'Any'",
    "_get_value": "(row: 'dict[str, Any]', field: 'str') -> 'Any'",
    "_cell_value": "(value: 'Any') -> 'Any'",
    "_apply_number_format": "(cell) -> 'None'",
    "_sheet_title": "(*, scenario: 'str', geo: 'str', params: 'dict[str, Any]', rows: 'list[Any]') -> 'str'",
    "_safe_sheet_title": "(value: 'str') -> 'str'",
    "_column_width": "(title: 'str') -> 'int'",
    "_title_for_field": "(field: 'str') -> 'str'",
    "_first": "(value: 'Any') -> 'Any'",
    "_is_blank": "(value: 'Any') -> 'bool'",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(name):
    f = getattr(xl, name)
    assert str(inspect.signature(f)) == SIGNATURES[name]
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, xl.__name__)
    assert f.__doc__ == ("Export Google Trends rows to a user-friendly XLSX workbook."
                         if name == "export_rows_to_xlsx" else None)
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == ({"geo": "US", "params": None} if name == "export_rows_to_xlsx" else None)


def test_export_column_is_a_frozen_dataclass():
    assert (C.__module__, C.__qualname__, C.__bases__) == (xl.__name__, "ExportColumn", (object,))
    assert C.__annotations__ == {"title": "str", "source": "str | None", "transform": "str | None",
                                 "fallback_source": "str | None"}
    params = C.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, True)
    assert str(inspect.signature(C)) == ("(title: 'str', source: 'str | None' = None, transform: 'str | None' = None, "
                                         "fallback_source: 'str | None' = None) -> None")
    col = C("t", fallback_source="f")
    assert (col.title, col.source, col.transform, col.fallback_source) == ("t", None, None, "f")
    assert col == C(title="t", source=None, transform=None, fallback_source="f")
    assert hash(col) == hash(("t", None, None, "f"))
    assert repr(col) == "ExportColumn(title='t', source=None, transform=None, fallback_source='f')"
    with pytest.raises(dataclasses.FrozenInstanceError):
        col.title = "x"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del col.source
    assert C(1, 2, 3, 4).title == 1  # plain data: nothing validated


@pytest.mark.parametrize("name", TABLES)
def test_fixed_tables(name):
    table = getattr(xl, name)
    assert type(table) is list and all(type(c) is C for c in table)
    assert [dataclasses.astuple(c) for c in table] == TABLES[name]


TITLES = {"date": "日期", "geo_name": "地区", "geoCode": "地区代码", "keyword": "关键词", "query": "相关查询",
          "topic_title": "相关主题", "value": "值", "rank": "排名", "search_term": "搜索词", "traffic": "traffic",
          "isPartial": "是否部分数据"}


def test_title_for_field_table_is_exact():
    for key, title in TITLES.items():
        assert xl._title_for_field(key) == title
    for key in ("Date", "date ", "", "mid", "isPartial.x", "topic_mid", "日期", "\ud800"):
        assert xl._title_for_field(key) == key
    with pytest.raises(TypeError):
        xl._title_for_field(type("S", (str,), {})("date"))


def test_interest_over_time_adds_keyword_columns_after_the_base():
    rows = [{"date": "2024-01-01", "isPartial": False, "phone": 1, "tablet": 2}, {"date": "x", "phone": 3}]
    cols = xl._columns_for_scenario("interest-over-time", rows)
    assert [(c.title, c.source) for c in cols] == [
        ("日期", "date"), ("是否部分数据", "isPartial"), ("phone", "phone"), ("tablet", "tablet")]
    assert cols[:2] == xl.INTEREST_TIME_COLUMNS and cols[2] == C("phone", "phone")


def test_keyword_columns_rules():
    # Table titles apply to keyword keys; geo_name is only skipped for regions; None and "" count;
    # dict and list values (subclasses too) are passed over; a key is collected where it first is scalar.
    class L(list):
        pass

    rows = [{"value": 1, "geo_name": "US", "n": None, "e": "", "late": [1], "d": {}, "sub": L()},
            {"late": 5, "t": (1,)}]
    cols = xl._columns_for_scenario("interest-over-time", rows)
    assert cols[2:] == [C("值", "value"), C("地区", "geo_name"), key_column("n"), key_column("e"),
                        key_column("late"), key_column("t")]
    region = xl._columns_for_scenario("interest-by-region", [{"geo_name": "US", "geoCode": "US", "date": 1}])
    assert region == [*xl.REGION_COLUMNS, C("日期", "date")]


def test_keyword_columns_have_no_limit_and_make_new_lists():
    rows = [{f"k{i}": i for i in range(40)}]
    assert len(xl._columns_for_scenario("interest-over-time", rows)) == 42
    empty = xl._columns_for_scenario("interest-by-region", [])
    assert empty == xl.REGION_COLUMNS and empty is not xl.REGION_COLUMNS
    base = [C("x")]
    out = xl._with_dynamic_keyword_columns(base, [{"a": 1, "x": 2}], skip={"a"})
    assert out == [C("x"), C("x", "x")] and out is not base  # base sources are not consulted


def plain_keys(rows, skip=(), limit=0):
    """The key scan written plainly: list membership, first seen first."""
    keys = []
    for row in rows:
        for key, value in row.items():
            if key in skip or isinstance(value, (dict, list)) or key in keys:
                continue
            keys.append(key)
            if limit and len(keys) >= limit:
                return keys
    return keys


def test_many_keyword_keys_keep_their_order():
    rows = [{"date": "d", f"k{i % 7000}": i, "isPartial": False, f"z{i}": [i]} for i in range(20000)]
    rows[5000]["k3"] = {"nested": 1}
    cols = xl._columns_for_scenario("interest-over-time", rows)
    assert cols == [*xl.INTEREST_TIME_COLUMNS, *map(key_column, plain_keys(rows, skip={"date", "isPartial"}))]
    assert len(cols) == 2 + 7000


class Pairs:
    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


class Loose(str):
    """Text equal to every other text."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize("keys", [
    ["a", Loose("b"), "c", "a"],                 # after an odd key, even plain texts are compared one by one
    ["c", Loose("x"), "d"],
    [1, 1.0, True, "1", 2],                      # equal numbers of three types are one key
    ["a", type("S", (str,), {})("a"), "b"],      # a str subclass equal to a plain text already there
    [[1], (1,), [1], "x"],                       # unhashable keys, as an items() may give them
    [float("nan"), float("nan"), "n"],           # not equal to itself: each nan is its own key
])
def test_odd_keys_are_collected_as_list_membership_collects_them(keys):
    rows = [Pairs(*[(k, 0) for k in keys]), Pairs(*[(k, 1) for k in reversed(keys)])]
    got = xl._fields(rows)
    expected = plain_keys(rows, limit=24)
    assert len(got) == len(expected) and all(a is b for a, b in zip(got, expected))


def test_fixed_scenarios_return_the_constants_without_reading_rows():
    for scenario, table in [("related-queries", xl.RELATED_COLUMNS), ("related-topics", xl.RELATED_COLUMNS),
                            ("suggestions", xl.SUGGESTION_COLUMNS)]:
        assert xl._columns_for_scenario(scenario, [None, 1]) is table


def test_trending_merges_new_fields_after_the_base():
    rows = [{"rank": 1, "search_term": "a", "traffic": "10K+", "articles": [], "extra": "x"}]
    for scenario in ("realtime-trending", "trending-searches"):
        cols = xl._columns_for_scenario(scenario, rows)
        assert cols == [*xl.TRENDING_COLUMNS, key_column("extra")]
        assert cols is not xl.TRENDING_COLUMNS


def test_merge_counts_base_fields_against_the_limit():
    rows = [{"rank": 1, "search_term": 2, "traffic": 3, **{f"k{i}": i for i in range(30)}}]
    cols = xl._merge_columns(xl.TRENDING_COLUMNS, rows)
    assert [c.source for c in cols[3:]] == [f"k{i}" for i in range(21)]
    # A falsy base source reads nothing, so a row key "" still gets its column.
    assert xl._merge_columns([C("t", ""), C("u")], [{"": 1}]) == [C("t", ""), C("u"), key_column("")]


@pytest.mark.parametrize("scenario", ["", "Interest-Over-Time", "trending", " suggestions", "interest-over-time "])
def test_other_scenarios_fall_to_the_generic_rule(scenario):
    assert xl._columns_for_scenario(scenario, [{"a": 1}]) == [key_column("a")]
    assert xl._columns_for_scenario(scenario, []) is xl.GENERIC_COLUMNS


def test_generic_columns():
    assert xl._generic_columns([{}, {"a": {}, "b": [1]}]) is xl.GENERIC_COLUMNS
    assert xl._generic_columns([{"a": 1, "b": 2}, {"b": 3, "c": 4}]) == [key_column(k) for k in "abc"]
    assert xl._generic_columns([{"keyword": "k"}]) == [C("关键词", "keyword")]


def test_fields_stop_at_24_names():
    rows = [{f"k{i}": i for i in range(20)}, {f"k{i}": i for i in range(15, 30)}, {"later": 1}]
    assert xl._fields(rows) == [f"k{i}" for i in range(24)]
    assert [c.source for c in xl._columns_for_scenario("whatever", rows)] == [f"k{i}" for i in range(24)]

    class Stop:  # the scan ends before the row after the 24th name is read
        def items(self):
            raise AssertionError("read past the limit")

    assert len(xl._fields([{f"k{i}": i for i in range(24)}, Stop()])) == 24
    assert xl._fields([{"a": [1]}, {"a": 2, "b": {}}]) == ["a"]


def test_rows_are_read_through_items():
    class Pairs:
        def items(self):
            return [("a", 1), ["b", 2]]

    assert xl._fields([Pairs()]) == ["a", "b"]
    rows = [{"a": 1}]
    xl._columns_for_scenario("interest-over-time", rows)
    assert rows == [{"a": 1}]


@pytest.mark.parametrize("call, error", [
    (lambda: xl._columns_for_scenario("x", [None]), AttributeError),
    (lambda: xl._columns_for_scenario("interest-over-time", [[1]]), AttributeError),
    (lambda: xl._fields([type("P", (), {"items": lambda self: [(1, 2, 3)]})()]), ValueError),
    (lambda: xl._columns_for_scenario("x", [{1: "a"}]), TypeError),          # key that is not text
    (lambda: xl._columns_for_scenario("interest-over-time", [{("a",): 1}]), TypeError),
    (lambda: xl._columns_for_scenario(type("S", (str,), {})("x"), []), TypeError),
    (lambda: xl._columns_for_scenario("x", (1,)), TypeError),
    (lambda: xl._with_dynamic_keyword_columns([], [], skip=frozenset()), TypeError),
    (lambda: xl._with_dynamic_keyword_columns([], []), TypeError),
    (lambda: xl._with_dynamic_keyword_columns([], [], {"a"}), TypeError),
    (lambda: xl._merge_columns((), []), TypeError),
    (lambda: xl._merge_columns([None], []), AttributeError),
    (lambda: xl._fields(type("L", (list,), {})()), TypeError),
])
def test_errors_pass_through(call, error):
    with pytest.raises(error):
        call()


def test_type_error_texts():
    with pytest.raises(TypeError, match=r"^Argument 'rows' has incorrect type \(expected list, got tuple\)$"):
        xl._fields(())
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'skip'"):
        xl._with_dynamic_keyword_columns([], [])


def test_rule_functions_are_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(xl, "_generic_columns", lambda rows: seen.append(rows) or [C("g")])
    monkeypatch.setattr(xl, "RELATED_COLUMNS", [C("r")])
    monkeypatch.setattr(xl, "_title_for_field", lambda field: field.upper())
    rows = [{"a": 1}]
    assert xl._columns_for_scenario("other", rows) == [C("g")] and seen == [rows]
    assert xl._columns_for_scenario("related-topics", rows) == [C("r")]
    assert xl._columns_for_scenario("interest-by-region", rows)[-1] == C("A", "a")
