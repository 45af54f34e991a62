import datetime
import decimal
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import merxly.google_trends.export.xlsx as xl
from tests.support.robust import arbitrary, assert_no_leak, assert_only_python_errors, callables_of

# The methods of ExportColumn are the ones dataclasses generates; the class call stays in.
CALLABLES = callables_of(xl, skip=lambda name, obj: name.startswith("ExportColumn."))
SCENARIOS = ["interest-over-time", "interest-by-region", "related-queries", "related-topics", "suggestions",
             "trending-searches", "realtime-trending", "other"]


def test_every_callable_is_covered():
    assert set(CALLABLES) == {
        "ExportColumn", "export_rows_to_xlsx", "_columns_for_scenario", "_with_dynamic_keyword_columns",
        "_merge_columns", "_generic_columns", "_fields", "_normalize_row", "_column_value", "_get_value",
        "_cell_value", "_apply_number_format", "_sheet_title", "_safe_sheet_title", "_column_width",
        "_title_for_field", "_first", "_is_blank"}


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(name):
    assert_only_python_errors(CALLABLES[name])


def test_exports_of_arbitrary_rows_give_python_errors(tmp_path):
    # Past the argument checks: arbitrary row contents, params and scenarios through a real workbook.
    def export(*rows, **params):
        xl.export_rows_to_xlsx(rows=list(rows), output_path=tmp_path / "fuzz.xlsx",
                               scenario=SCENARIOS[len(rows) % len(SCENARIOS)], params=params)

    assert_only_python_errors(export, max_examples=60)


def test_columns_of_arbitrary_specs_give_python_errors():
    def value(row=None, source=None, transform=None, fallback=None):
        xl._column_value(row if type(row) is dict else {"value": row},
                         xl.ExportColumn("t", source, transform, fallback))

    assert_only_python_errors(value)


parts = st.sampled_from(["0", "1", "2", "01", "-1", "a", "", "²", "\u0661", "9" * 30, "value"])
nested = st.recursive(st.one_of(st.none(), st.integers(), st.text(max_size=3)),
                      lambda inner: st.one_of(st.lists(inner, max_size=3),
                                              st.dictionaries(parts, inner, max_size=3)), max_leaves=8)


@settings(max_examples=300)
@given(st.dictionaries(parts, nested, max_size=4), st.lists(parts, min_size=1, max_size=4))
def test_dotted_paths_match_a_plain_walk(row, path):
    expected = row
    for part in path:
        if isinstance(expected, dict):
            expected = expected.get(part)
        elif isinstance(expected, list) and part.isdigit():
            try:
                index = int(part)
            except ValueError:
                with pytest.raises(ValueError):
                    xl._get_value(row, ".".join(path))
                return
            expected = expected[index] if index < len(expected) else None
        else:
            expected = None
            break
    assert xl._get_value(row, ".".join(path)) == expected


class Cell:
    def __init__(self, value):
        self.value = value


def test_repeated_calls_do_not_leak():
    class Sub(dict):
        pass

    row = {"date": "d", "isPartial": True, "phone": 3, "nested": {"a": [1, 2]}, "q": "", "topic_title": "t"}
    rows = [row, {"x": [1]}, {f"k{i}": i for i in range(30)}]
    bad_rows = [row, None]
    skip = {"date"}
    sub = Sub()
    cells = [Cell(v) for v in (3, 2.5, math.nan, True, "12", decimal.Decimal(1), None)]
    huge = Cell(10**400)
    columns = [*xl.RELATED_COLUMNS, *xl.GENERIC_COLUMNS, *xl.INTEREST_TIME_COLUMNS, xl.ExportColumn("t", "nested.a.1")]
    params = {"keyword": "", "keywords": ["phone"], "kw_list": ["z"]}

    def calls():
        for scenario in SCENARIOS:
            xl._columns_for_scenario(scenario, rows)
        xl._with_dynamic_keyword_columns(xl.REGION_COLUMNS, rows, skip=skip)
        xl._merge_columns(xl.TRENDING_COLUMNS, rows)
        for column in columns:
            xl._cell_value(xl._column_value(row, column))
        for cell in cells:
            xl._apply_number_format(cell)
        for path in ("nested.a.0", "nested.a.5", "nested.a.-1", "nested.b.c", "q", "a..b"):
            xl._get_value(row, path)
        xl._safe_sheet_title(xl._sheet_title(scenario="related-queries", geo="", params=params, rows=rows))
        for title in ("原始数据", "日期", "phone", "x" * 20):
            xl._column_width(title)
        xl._normalize_row(None)
        xl._first([1])
        xl._is_blank("")
        for bad in (lambda: xl._columns_for_scenario("x", bad_rows), lambda: xl._normalize_row(sub),
                    lambda: xl._apply_number_format(huge), lambda: xl._get_value(row, "nested.a.²"),
                    lambda: xl._column_value({"s": {1}}, xl.GENERIC_COLUMNS[5]),
                    lambda: xl._fields([{1: 2}]) and xl._generic_columns([{1: 2}]),
                    lambda: xl._with_dynamic_keyword_columns([], [], skip=[]),
                    lambda: xl._sheet_title(scenario="x", geo="", params=None, rows=[])):
            try:
                bad()
            except (TypeError, AttributeError, ValueError, OverflowError):
                pass

    assert_no_leak(calls, row, rows, skip, sub, params, *cells, *columns, n=100_000 // 60)


def test_repeated_exports_do_not_leak(tmp_path):
    rows = [{"date": f"2024-01-{i:02}", "isPartial": i % 2 == 0, "phone": i, "tablet": i / 3} for i in range(1, 6)]
    target = tmp_path / "leak.xlsx"
    missing = tmp_path / "file"
    missing.write_text("")
    refused = [{"at": datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)}]  # fails inside the save

    def calls():
        xl.export_rows_to_xlsx(rows=rows, output_path=target, scenario="interest-over-time", params={"keyword": "p"})
        for path, bad in ((missing / "x.xlsx", rows), (target, refused)):
            try:
                xl.export_rows_to_xlsx(rows=bad, output_path=path, scenario="x")
            except (OSError, TypeError):
                pass

    # openpyxl's own allocations wander by some hundreds of blocks between runs; one lost block
    # per cell would be thousands.
    assert_no_leak(calls, rows, target, missing, refused, n=300, warmup=30, max_block_growth=2000)


def test_rebinding_into_a_cycle_gives_recursion_error(monkeypatch):
    monkeypatch.setattr(xl, "_fields", xl._generic_columns)
    with pytest.raises(RecursionError):
        xl._columns_for_scenario("other", [{"a": 1}])
