import dataclasses
import inspect
import math
import struct
import subprocess
import sys
import typing

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import merxly.keepa.time as keepa_time
import merxly.keepa.toplist_shaper as ts

US_HOST = "www.amazon.com"
DERIVED = ["rowSource", "domainId", "domain", "amazonHost", "categoryId", "categoryUrl", "asinCount",
           "asinListJoined", "lastUpdateUnixSeconds", "lastUpdateUnixMilliseconds", "lastUpdateUtc",
           "bestSellersListRaw"]
ASIN_ROW_KEYS = ["domainId", "domain", "amazonHost", "categoryId", "categoryUrl", "lastUpdate", "lastUpdateUtc",
                 "asinCount", "bestSellerRank", "asin", "rowSource"]


@pytest.fixture
def converters(monkeypatch):
    """Rebinds the three time converters to recorders; returns the call log."""
    calls = []
    for name, tag in (("keepa_minutes_to_unix_seconds", "s"), ("keepa_minutes_to_unix_milliseconds", "ms"),
                      ("keepa_minutes_to_utc_iso", "utc")):
        monkeypatch.setattr(ts, name, lambda value, tag=tag: calls.append((tag, value)) or (tag, value))
    return calls


# ---- the namespace ----------------------------------------------------------------------

def test_module_namespace_in_order():
    names = [n for n in vars(ts) if not n.startswith("__")]
    assert names == ["dataclass", "Any", "keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_unix_seconds",
                     "keepa_minutes_to_utc_iso", "DOMAIN_INFO", "SITE_DOMAIN", "FormattedBestSellersExport",
                     "format_best_sellers_export", "format_best_sellers_object", "_asin_rows",
                     "_add_keepa_time_fields", "_is_valid_keepa_time", "_parse_number", "_parse_int"]
    assert ts.__doc__ == "Keepa Best Sellers Object formatting helpers."
    assert ts.dataclass is dataclasses.dataclass and ts.Any is typing.Any
    for name in ("keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_unix_seconds", "keepa_minutes_to_utc_iso"):
        assert getattr(ts, name) is getattr(keepa_time, name)


@pytest.mark.parametrize("name, signature, doc", [
    ("format_best_sellers_export",
     "(best_sellers: 'Any', *, site: 'str' = 'US', domain_id: 'Any' = None, category_id: 'Any' = None)"
     " -> 'FormattedBestSellersExport | None'",
     "Format a Keepa Best Sellers Object into summary and ASIN tables."),
    ("format_best_sellers_object",
     "(best_sellers: 'dict[str, Any]', *, site: 'str' = 'US', domain_id: 'Any' = None, category_id: 'Any' = None)"
     " -> 'dict[str, Any]'",
     "Return a Best Sellers Object copy with derived summary fields."),
    ("_asin_rows", "(best_sellers: 'dict[str, Any]', list_row: 'dict[str, Any]') -> 'list[dict[str, Any]]'", None),
    ("_add_keepa_time_fields", "(row: 'dict[str, Any]', field: 'str') -> 'None'", None),
    ("_is_valid_keepa_time", "(value: 'Any') -> 'bool'", None),
    ("_parse_number", "(value: 'Any') -> 'float | None'", None),
    ("_parse_int", "(value: 'Any') -> 'int | None'", None),
])
def test_function_metadata(name, signature, doc):
    f = getattr(ts, name)
    assert str(inspect.signature(f)) == signature
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (name, name, ts.__name__, doc)
    if "site" in signature:
        assert f.__kwdefaults__ == {"site": "US", "domain_id": None, "category_id": None}
        assert f.__defaults__ is None


def test_record_class():
    cls = ts.FormattedBestSellersExport
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == (ts.__name__, cls.__name__, (object,))
    assert cls.__annotations__ == {"list_rows": "list[dict[str, Any]]", "asin_rows": "list[dict[str, Any]]"}
    assert [f.name for f in dataclasses.fields(cls)] == ["list_rows", "asin_rows"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
               for f in dataclasses.fields(cls))
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, False)
    assert not hasattr(cls, "__slots__") and cls.__hash__ is None
    assert cls.__doc__ == "FormattedBestSellersExport(list_rows: 'list[dict[str, Any]]', asin_rows: 'list[dict[str, Any]]')"
    assert [k for k in vars(cls) if k in ("extra_sheets", "to_dict")] == ["extra_sheets", "to_dict"]
    assert str(inspect.signature(cls.extra_sheets)) == "(self) -> 'dict[str, list[dict[str, Any]]]'"
    assert str(inspect.signature(cls.to_dict)) == "(self) -> 'dict[str, Any]'"
    assert cls.to_dict.__qualname__ == "FormattedBestSellersExport.to_dict"

    a, b = [{"x": 1}], []
    record = cls(a, asin_rows=b)
    assert record == cls(list_rows=[{"x": 1}], asin_rows=[]) and record != cls([], [])
    assert repr(record) == "FormattedBestSellersExport(list_rows=[{'x': 1}], asin_rows=[])"
    assert list(record.to_dict()) == ["best_sellers_list", "best_seller_asins"]
    assert record.to_dict()["best_sellers_list"] is a and record.to_dict()["best_seller_asins"] is b
    assert record.extra_sheets() == {"best_sellers_list": a} and record.extra_sheets()["best_sellers_list"] is a
    record.list_rows = []
    assert record.extra_sheets() == {} and record.extra_sheets() is not record.extra_sheets()
    with pytest.raises(TypeError):
        hash(record)


def test_domain_and_site_tables():
    assert type(ts.DOMAIN_INFO) is dict and type(ts.SITE_DOMAIN) is dict
    assert [(k, v[0]) for k, v in ts.DOMAIN_INFO.items()] == [
        (1, "US"), (2, "GB"), (3, "DE"), (4, "FR"), (5, "JP"), (6, "CA"), (8, "IT"), (9, "ES"), (10, "IN"),
        (11, "MX"), (12, "BR")]
    assert [v[1] for v in ts.DOMAIN_INFO.values()] == [
        "www.amazon.com", "www.amazon.co.uk", "www.amazon.de", "www.amazon.fr", "www.amazon.co.jp",
        "www.amazon.ca", "www.amazon.it", "www.amazon.es", "www.amazon.in", "www.amazon.com.mx",
        "www.amazon.com.br"]
    assert all(type(v) is tuple and len(v) == 2 for v in ts.DOMAIN_INFO.values())
    assert list(ts.SITE_DOMAIN.items()) == [
        ("US", 1), ("GB", 2), ("UK", 2), ("DE", 3), ("FR", 4), ("JP", 5), ("CA", 6), ("IT", 8), ("ES", 9),
        ("IN", 10), ("MX", 11), ("BR", 12)]


# ---- the summary row ----------------------------------------------------------------------

@pytest.mark.parametrize("value", [[], "x", None, 3, (("a", 1),)])
def test_export_of_a_non_dict_is_none(value):
    assert ts.format_best_sellers_export(value) is None


def test_export_of_an_empty_object():
    obj = {}
    record = ts.format_best_sellers_export(obj)
    assert type(record) is ts.FormattedBestSellersExport
    [row] = record.list_rows
    assert list(row.items()) == [("rowSource", "bestSellersList"), ("domainId", 1), ("domain", "US"),
                                 ("amazonHost", US_HOST), ("bestSellersListRaw", obj)]
    assert row["bestSellersListRaw"] is obj and obj == {}
    assert record.asin_rows == []


@pytest.mark.parametrize("obj, kwargs, expected", [
    ({}, {"site": "uk"}, (2, "GB", "www.amazon.co.uk")),
    ({}, {"site": "Gb"}, (2, "GB", "www.amazon.co.uk")),
    ({}, {"site": "AU"}, (1, "US", US_HOST)),
    ({}, {"site": " de"}, (1, "US", US_HOST)),
    ({}, {"site": "de", "domain_id": 7}, (7, "DE", US_HOST)),
    ({}, {"domain_id": "3"}, (3, "DE", "www.amazon.de")),
    ({}, {"domain_id": 4.9}, (4, "FR", "www.amazon.fr")),
    ({"domainId": 5}, {"site": "de", "domain_id": 3}, (5, "JP", "www.amazon.co.jp")),
    ({"domainId": 2.7}, {}, (2, "GB", "www.amazon.co.uk")),
    ({"domainId": " 12 "}, {}, (12, "BR", "www.amazon.com.br")),
    ({"domainId": "1e1"}, {}, (10, "IN", "www.amazon.in")),
    ({"domainId": "-1"}, {"site": "fr"}, (-1, "FR", US_HOST)),
    ({"domainId": 13}, {"site": "xx"}, (13, "XX", US_HOST)),
    ({"domainId": 0.5}, {"domain_id": 6}, (6, "CA", "www.amazon.ca")),
] + [({"domainId": bad}, {"domain_id": 8, "site": "es"}, (8, "IT", "www.amazon.it"))
     for bad in (0, False, True, "", "  ", "abc", "inf", "-Infinity", "nan", math.nan, math.inf, None, [3], b"3")]
  + [({"domainId": bad}, {"domain_id": bad, "site": "es"}, (9, "ES", "www.amazon.es"))
     for bad in (0, "nan", "x", None)])
def test_domain_resolution(obj, kwargs, expected):
    row = ts.format_best_sellers_object(obj, **kwargs)
    got = (row["domainId"], row["domain"], row["amazonHost"])
    assert got == expected and type(got[0]) is int


@pytest.mark.parametrize("obj, category_id, expected_id, expected_url", [
    ({"categoryId": 172282}, None, "172282", "https://www.amazon.com/b?node=172282"),
    ({"categoryId": "2335752011"}, 9, "2335752011", "https://www.amazon.com/b?node=2335752011"),
    ({}, 281052, "281052", "https://www.amazon.com/b?node=281052"),
    ({"categoryId": ""}, "77", "77", "https://www.amazon.com/b?node=77"),
    ({"categoryId": 1.5}, None, "1.5", "https://www.amazon.com/b?node=1.5"),
    ({"categoryId": 0}, 0, "0", "https://www.amazon.com/b?node=0"),
])
def test_category(obj, category_id, expected_id, expected_url):
    row = ts.format_best_sellers_object(obj, category_id=category_id)
    assert (row["categoryId"], row["categoryUrl"]) == (expected_id, expected_url)


def test_falsy_category_without_argument_is_copied_and_carried():
    obj = {"categoryId": 0, "asinList": ["B1"]}
    record = ts.format_best_sellers_export(obj)
    row = record.list_rows[0]
    assert row["categoryId"] == 0 and "categoryUrl" not in row
    assert (record.asin_rows[0]["categoryId"], record.asin_rows[0]["categoryUrl"]) == (0, None)
    assert "categoryId" not in ts.format_best_sellers_object({})


def test_category_url_formats_the_value_while_the_id_is_its_str():
    class Node:
        def __str__(self):
            return "str"

        def __format__(self, spec):
            return "fmt" + spec

    row = ts.format_best_sellers_object({"domainId": 3, "categoryId": Node()})
    assert (row["categoryId"], row["categoryUrl"]) == ("str", "https://www.amazon.de/b?node=fmt")


def test_asin_list_count_join_and_rows(converters):
    obj = {"domainId": 4, "categoryId": 55, "asinList": ["B0AAA", 17, "B0AAA"], "lastUpdate": 5}
    record = ts.format_best_sellers_export(obj)
    row = record.list_rows[0]
    assert (row["asinCount"], row["asinListJoined"]) == (3, "B0AAA, 17, B0AAA")
    assert [list(r) for r in record.asin_rows] == [ASIN_ROW_KEYS] * 3
    first = record.asin_rows[0]
    assert first == {"domainId": 4, "domain": "FR", "amazonHost": "www.amazon.fr", "categoryId": "55",
                     "categoryUrl": "https://www.amazon.fr/b?node=55", "lastUpdate": 5, "lastUpdateUtc": ("utc", 5),
                     "asinCount": 3, "bestSellerRank": 1, "asin": "B0AAA", "rowSource": "bestSellersList"}
    assert [(r["bestSellerRank"], r["asin"]) for r in record.asin_rows] == [(1, "B0AAA"), (2, "17"), (3, "B0AAA")]
    assert len({id(r) for r in record.asin_rows}) == 3


@pytest.mark.parametrize("asin_list, count, joined", [
    ([], 0, ""),
    (("B1", "B2"), None, None),
    ("B1", None, None),
    (None, None, None),
])
def test_asin_list_that_gives_no_rows(asin_list, count, joined):
    record = ts.format_best_sellers_export({"asinList": asin_list})
    row = record.list_rows[0]
    assert (row.get("asinCount"), row.get("asinListJoined")) == (count, joined)
    assert record.asin_rows == []


def test_list_subclass_is_read_through_its_own_protocols():
    class Shelf(list):
        def __len__(self):
            return 99

        def __iter__(self):
            return iter(["X1", "X2"])

    record = ts.format_best_sellers_export({"asinList": Shelf(["ignored"])})
    assert (record.list_rows[0]["asinCount"], record.list_rows[0]["asinListJoined"]) == (99, "X1, X2")
    assert [r["asin"] for r in record.asin_rows] == ["X1", "X2"]


def test_asin_rows_from_a_partial_summary_row():
    rows = ts._asin_rows({"asinList": ["A"]}, {"domain": "DE", "extra": 1})
    assert rows == [dict.fromkeys(ASIN_ROW_KEYS[:8]) | {"domain": "DE", "bestSellerRank": 1, "asin": "A",
                                                        "rowSource": "bestSellersList"}]
    assert ts._asin_rows({}, {}) == [] and ts._asin_rows({"asinList": ("A",)}, {}) == []


def test_entries_that_change_the_list_or_the_row_while_rows_are_built():
    list_row = {"domain": "GB"}

    class Renames:
        def __str__(self):
            list_row["domain"] = "changed"
            asin_list.append("late")
            return "R"

    asin_list = ["A", Renames(), "B"]
    rows = ts._asin_rows({"asinList": asin_list}, list_row)
    # Each row reads the summary row as it stands when the row is built, and
    # iteration sees the entry appended meanwhile.
    assert [(r["asin"], r["domain"]) for r in rows] == [("A", "GB"), ("R", "GB"), ("B", "changed"),
                                                        ("late", "changed")]


@pytest.mark.parametrize("value", [0, -3, -0.5, "", "   ", "soon", True, False, None, "0", "-1", math.nan, "nan",
                                   b"5", [5]])
def test_invalid_last_update_adds_no_time_keys(converters, value):
    row = ts.format_best_sellers_object({"lastUpdate": value})
    assert not [k for k in row if k.startswith("lastUpdate") and k != "lastUpdate"]
    assert converters == []


@pytest.mark.parametrize("value", [6_000_000, 0.25, " 6000000 ", "1e3", "inf", math.inf])
def test_valid_last_update_passes_the_raw_value(converters, value):
    obj = {"lastUpdate": value, "asinList": ["A"], "tail": 1}
    row = ts.format_best_sellers_object(obj)
    assert converters == [("s", value), ("ms", value), ("utc", value)]
    assert all(v is value for _, v in converters)
    assert list(row) == ["lastUpdate", "asinList", "tail", "rowSource", "domainId", "domain", "amazonHost",
                         "asinCount", "asinListJoined", "lastUpdateUnixSeconds", "lastUpdateUnixMilliseconds",
                         "lastUpdateUtc", "bestSellersListRaw"]
    assert row["lastUpdateUtc"] == ("utc", value)


def test_real_converters_fill_the_time_keys():
    record = ts.format_best_sellers_export({"lastUpdate": "6000000", "asinList": ["A"]})
    row = record.list_rows[0]
    assert (row["lastUpdateUnixSeconds"], row["lastUpdateUnixMilliseconds"], row["lastUpdateUtc"]) == (
        1_653_840_000, 1_653_840_000_000, "2022-05-29T16:00:00Z")
    assert record.asin_rows[0]["lastUpdateUtc"] == "2022-05-29T16:00:00Z"
    assert "lastUpdateUnixSeconds" not in record.asin_rows[0]


def test_existing_keys_keep_their_place_and_derived_keys_append_in_order(converters):
    raw = {"x": 0}
    obj = {"bestSellersListRaw": raw, "domain": "old", "zz": 1, "domainId": 3, "lastUpdate": 9, "asinList": ["A"],
           "categoryId": 8}
    row = ts.format_best_sellers_object(obj)
    assert list(row) == ["bestSellersListRaw", "domain", "zz", "domainId", "lastUpdate", "asinList", "categoryId",
                         "rowSource", "amazonHost", "categoryUrl", "asinCount", "asinListJoined",
                         "lastUpdateUnixSeconds", "lastUpdateUnixMilliseconds", "lastUpdateUtc"]
    assert row["bestSellersListRaw"] is obj and row["domain"] == "DE" and row["categoryId"] == "8"
    assert [k for k in DERIVED if k in row] == DERIVED


def test_copy_is_one_level_and_the_callers_object_is_untouched():
    inner = ["A", "B"]
    meta = {"k": 1}
    obj = {"asinList": inner, "meta": meta, "lastUpdate": "7000000"}
    before = dict(obj)
    record = ts.format_best_sellers_export(obj)
    row = record.list_rows[0]
    assert obj == before and list(obj) == list(before)
    assert row is not obj and row["asinList"] is inner and row["meta"] is meta
    row["asinList"].append("C")
    assert obj["asinList"] == ["A", "B", "C"]
    assert ts.format_best_sellers_object(obj) is not ts.format_best_sellers_object(obj)


# ---- number reading ------------------------------------------------------------------------

class IntSub(int):
    pass


class FloatSub(float):
    pass


@pytest.mark.parametrize("value, number, whole, valid", [
    (None, None, None, False),
    (True, None, None, False),
    (False, None, None, False),
    (0, 0.0, 0, False),
    (7, 7.0, 7, True),
    (-2, -2.0, -2, False),
    (2.9, 2.9, 2, True),
    (-0.5, -0.5, 0, False),
    (IntSub(4), 4.0, 4, True),
    (FloatSub(1.5), 1.5, 1, True),
    (" 12 ", 12.0, 12, True),
    ("1e3", 1000.0, 1000, True),
    ("-1_000.5", -1000.5, -1000, False),
    ("+.5", 0.5, 0, True),
    ("1e400", math.inf, None, True),
    ("-INFINITY", -math.inf, None, False),
    ("NaN", math.nan, None, False),
    (math.nan, math.nan, None, False),
    ("", None, None, False),
    (" \t\n", None, None, False),
    ("12abc", None, None, False),
    ("\x00", None, None, False),
    (10**400, math.inf, None, True),
    (-10**400, -math.inf, None, False),
    (b"12", None, None, False),
    (bytearray(b"1"), None, None, False),
    (1j, None, None, False),
    ([1], None, None, False),
    ({"a": 1}, None, None, False),
])
def test_number_reading(value, number, whole, valid):
    got = ts._parse_number(value)
    if number is None:
        assert got is None
    elif math.isnan(number):
        assert type(got) is float and math.isnan(got)
    else:
        assert got == number and type(got) is float
    got_int = ts._parse_int(value)
    assert got_int == whole and type(got_int) is type(whole)
    assert ts._is_valid_keepa_time(value) is valid


def python_number(text):
    if not text.strip():
        return None
    try:
        return float(text)
    except ValueError:
        return None


def same_number(got, want):
    """Equal to the bit: the sign of a zero or of a NaN counts."""
    return (got is None) == (want is None) and (got is None or struct.pack("<d", got) == struct.pack("<d", want))


BLANKS = " \t\n\x0b\x0c\r\x1c\x1f\x85\xa0\u2003\u3000"
NUMBER_LIKE = st.from_regex(
    rf"\A[{BLANKS}]{{0,2}}[+-]{{0,2}}([0-9]{{0,25}}\.?[0-9]{{0,25}}([eE][+-]?[0-9]{{0,4}})?"
    rf"|(?i:inf|infinity|nan|infinit|nan0|in)|0x1[pP]0)[_a.e{BLANKS}]{{0,2}}\Z")


@settings(max_examples=3000, deadline=None)
@given(st.one_of(st.text(), NUMBER_LIKE, st.floats().map(repr), st.integers().map(str),
                 st.text(alphabet="0123456789.eE+-_ \u0660\u0661\u0969", max_size=12)))
def test_text_reading_matches_float(text):
    want = python_number(text)
    assert same_number(ts._parse_number(text), want)
    whole = ts._parse_int(text)
    assert whole == (None if want is None or not math.isfinite(want) else int(want))
    assert ts._is_valid_keepa_time(text) is (want is not None and want > 0)


@pytest.mark.parametrize("text", [
    "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-1e-400", "-0", "-0.0e5",
    "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e309", "-1e309",
    "9007199254740993", "0.1000000000000000055511151231257827021181583404541015625", "1" * 400,
    "0." + "0" * 400 + "1", "1e-99999999999999999999", "1e99999999999999999999", "5.", ".5", "-.5e-0", "+5",
    "+-5", "--5", ".", "-", "+", "e5", "1e", "1e+", "1.e5", "0x10", "1_0", "_1", "1__0", "١٢", " 12 \x1c",
    "\x1c12", "12\x00", "-nan", "+NaN", "-iNfInItY", "infinit", "inf inity", "nan(1)", "\u2003 7\u3000",
])
def test_text_reading_edge_cases(text):
    test_text_reading_matches_float.hypothesis.inner_test(text)


def test_exact_float_is_returned_itself():
    x = 123.25
    assert ts._parse_number(x) is x


def test_text_float_errors_other_than_value_error_pass():
    class Odd(str):
        def __float__(self):
            raise ZeroDivisionError("odd")

    class Stripper(str):
        def strip(self):
            return ""

    with pytest.raises(ZeroDivisionError):
        ts._parse_number(Odd("5"))
    assert ts._parse_number(Stripper("5")) is None


# ---- the module namespace at each call -----------------------------------------------------

def test_tables_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(ts, "SITE_DOMAIN", {"ZZ": 42})
    monkeypatch.setattr(ts, "DOMAIN_INFO", {42: ("Z", "z.example"), 1: ("US", "fallback.example")})
    assert (ts.format_best_sellers_object({}, site="zz")["amazonHost"]) == "z.example"
    row = ts.format_best_sellers_object({}, domain_id=5, site="us")
    assert (row["domain"], row["amazonHost"]) == ("US", "fallback.example")
    ts.DOMAIN_INFO[1] = ("US", "again.example")
    assert ts.format_best_sellers_object({}, site="qq")["amazonHost"] == "again.example"


def test_functions_record_class_and_converters_are_read_at_each_call(monkeypatch, converters):
    seen = []
    monkeypatch.setattr(ts, "_parse_int", lambda v: seen.append(("int", v)) or 3)
    monkeypatch.setattr(ts, "_is_valid_keepa_time", lambda v: seen.append(("valid", v)) or 1)
    row = ts.format_best_sellers_object({"domainId": "q", "lastUpdate": "w"})
    assert (row["domain"], row["lastUpdateUtc"]) == ("DE", ("utc", "w"))
    assert seen == [("int", "q"), ("valid", "w")]

    monkeypatch.undo()
    monkeypatch.setattr(ts, "_parse_number", lambda v: -1.0 if v == "neg" else 2.5)
    assert (ts._parse_int("neg"), ts._is_valid_keepa_time("neg"), ts._parse_int(None)) == (-1, False, 2)

    made = []
    monkeypatch.setattr(ts, "FormattedBestSellersExport", lambda **kw: made.append(kw) or "record")
    monkeypatch.setattr(ts, "_asin_rows", lambda obj, row: ["rows", obj, row])
    monkeypatch.setattr(ts, "format_best_sellers_object",
                        lambda obj, **kw: {"from": obj, "kw": kw})
    obj = {}
    assert ts.format_best_sellers_export(obj, site="x", category_id=0) == "record"
    [kw] = made
    assert list(kw) == ["list_rows", "asin_rows"]
    assert kw["list_rows"] == [{"from": obj, "kw": {"site": "x", "domain_id": None, "category_id": 0}}]
    assert kw["asin_rows"][1] is obj and kw["asin_rows"][2] is kw["list_rows"][0]


def test_plain_numbers_go_through_a_replaced_number_reader(monkeypatch):
    # Plain ints, floats and None are judged without the module's own reader
    # only while that reader is in place.
    monkeypatch.setattr(ts, "_parse_number", lambda v: -1.0 if v == 7 else 2.5)
    assert [ts._parse_int(7), ts._parse_int(3), ts._is_valid_keepa_time(7)] == [-1, 2, False]
    assert [ts._is_valid_keepa_time(-3.0), ts._is_valid_keepa_time(None), ts._is_valid_keepa_time(False)] == [True] * 3


def test_each_use_of_a_function_reads_the_namespace_anew(monkeypatch):
    seen = []

    def first(value):
        monkeypatch.setattr(ts, "_parse_int", lambda v: seen.append(v) or 4)
        return None

    monkeypatch.setattr(ts, "_parse_int", first)
    assert ts.format_best_sellers_object({"domainId": "x"}, domain_id="y")["domainId"] == 4
    assert seen == ["y"]


class LookupOnly:
    """A domain table offering only `in` and `[]`."""

    def __init__(self, table):
        self.table = table

    def __contains__(self, key):
        return key in self.table

    def __getitem__(self, key):
        return self.table[key]


@pytest.mark.parametrize("table", [dict, LookupOnly])
def test_fallback_host_is_read_only_for_an_unknown_id(monkeypatch, table):
    monkeypatch.setattr(ts, "DOMAIN_INFO", table({5: ("JP", "jp.example")}))
    row = ts.format_best_sellers_object({}, domain_id=5)
    assert (row["domain"], row["amazonHost"]) == ("JP", "jp.example")
    with pytest.raises(KeyError):
        ts.format_best_sellers_object({}, domain_id=6)
    monkeypatch.setattr(ts, "DOMAIN_INFO", table({1: ("US", "fallback.example")}))
    row = ts.format_best_sellers_object({}, domain_id=6, site="it")
    assert (row["domain"], row["amazonHost"]) == ("IT", "fallback.example")


def test_native_functions_reaching_themselves_end_in_recursion_error(monkeypatch):
    monkeypatch.setattr(ts, "_parse_number", ts._parse_int)
    with pytest.raises(RecursionError):
        ts._parse_int(1)


def test_record_is_made_as_its_generated_init_makes_it():
    rows, asins = [{"a": 1}], [{"b": 2}]
    record = ts.format_best_sellers_export({"asinList": ["A"]})
    assert type(record) is ts.FormattedBestSellersExport and list(vars(record)) == ["list_rows", "asin_rows"]
    assert ts.FormattedBestSellersExport(list_rows=rows, asin_rows=asins) == ts.FormattedBestSellersExport(rows, asins)


def _patch_init(cls, log):
    def __init__(self, **kw):
        log.append(("init", list(kw)))
        self.__dict__.update(kw)
    return "__init__", __init__


def _patch_setattr(cls, log):
    def __setattr__(self, name, value):
        log.append(("set", name))
        object.__setattr__(self, name, value)
    return "__setattr__", __setattr__


def _patch_init_code(cls, log):
    # The code runs with the generated function's globals and no closure: it
    # marks the rows it was given instead of writing to the log.
    def replacement(self, list_rows, asin_rows):
        asin_rows.append("code")
        self.__dict__.update(list_rows=list_rows, asin_rows=asin_rows)
    return "__code__", replacement.__code__


@pytest.mark.parametrize("patch, expected", [
    (_patch_init, [("init", ["list_rows", "asin_rows"])]),
    (_patch_setattr, [("set", "list_rows"), ("set", "asin_rows")]),
    (_patch_init_code, []),
])
def test_record_class_changed_after_import_is_honoured(monkeypatch, patch, expected):
    log = []
    name, value = patch(ts.FormattedBestSellersExport, log)
    target = ts.FormattedBestSellersExport.__init__ if name == "__code__" else ts.FormattedBestSellersExport
    monkeypatch.setattr(target, name, value, raising=False)
    record = ts.format_best_sellers_export({})
    assert log == expected
    assert record.list_rows[0]["rowSource"] == "bestSellersList"
    assert record.asin_rows == (["code"] if name == "__code__" else [])


def test_record_subclass_bound_in_the_module_is_made(monkeypatch):
    made = []

    class Sub(ts.FormattedBestSellersExport):
        def __new__(cls, **kw):
            made.append(list(kw))
            return object.__new__(cls)

    monkeypatch.setattr(ts, "FormattedBestSellersExport", Sub)
    record = ts.format_best_sellers_export({})
    assert type(record) is Sub and made == [["list_rows", "asin_rows"]] and record.asin_rows == []


# ---- errors ----------------------------------------------------------------------------------

class DictSub(dict):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: ts.format_best_sellers_object(DictSub()),
     "Argument 'best_sellers' has incorrect type (expected dict, got DictSub)"),
    (lambda: ts.format_best_sellers_export(DictSub()),
     "Argument 'best_sellers' has incorrect type (expected dict, got DictSub)"),
    (lambda: ts.format_best_sellers_object([]), "Argument 'best_sellers' has incorrect type (expected dict, got list)"),
    (lambda: ts.format_best_sellers_export({}, site=StrSub("US")),
     "Argument 'site' has incorrect type (expected str, got StrSub)"),
    (lambda: ts.format_best_sellers_export([], site=None),
     "Argument 'site' has incorrect type (expected str, got NoneType)"),
    (lambda: ts.format_best_sellers_object({}, site=None),
     "Argument 'site' has incorrect type (expected str, got NoneType)"),
    (lambda: ts._asin_rows({}, DictSub()), "Argument 'list_row' has incorrect type (expected dict, got DictSub)"),
    (lambda: ts._add_keepa_time_fields({}, StrSub("lastUpdate")),
     "Argument 'field' has incorrect type (expected str, got StrSub)"),
    (lambda: ts._add_keepa_time_fields(None, "lastUpdate"),
     "Argument 'row' has incorrect type (expected dict, got NoneType)"),
    (lambda: ts.format_best_sellers_export({}, "US"),
     "format_best_sellers_export() takes 1 positional argument but 2 were given"),
    (lambda: ts.format_best_sellers_object(),
     "format_best_sellers_object() missing 1 required positional argument: 'best_sellers'"),
    (lambda: ts._parse_int(value=1, other=2), "_parse_int() got an unexpected keyword argument 'other'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_inner_calls_keep_their_argument_checks(monkeypatch):
    monkeypatch.setattr(ts, "format_best_sellers_object", lambda obj, **kw: DictSub(kw))
    with pytest.raises(TypeError) as info:
        ts.format_best_sellers_export({})
    assert str(info.value) == "Argument 'list_row' has incorrect type (expected dict, got DictSub)"


def test_outside_errors_pass_and_the_callers_object_is_kept(monkeypatch):
    class Bad:
        def __str__(self):
            raise LookupError("entry")

    obj = {"asinList": ["A", Bad()]}
    with pytest.raises(LookupError, match="entry"):
        ts.format_best_sellers_export(obj)
    assert list(obj) == ["asinList"]

    class Unsized(list):
        def __len__(self):
            raise OverflowError("len")

    with pytest.raises(OverflowError, match="len"):
        ts.format_best_sellers_export({"asinList": Unsized(["A"])})

    def broken(value):
        raise ArithmeticError("ms")

    monkeypatch.setattr(ts, "keepa_minutes_to_unix_milliseconds", broken)
    row = {"lastUpdate": 5}
    with pytest.raises(ArithmeticError, match="ms"):
        ts._add_keepa_time_fields(row, "lastUpdate")
    assert list(row) == ["lastUpdate", "lastUpdateUnixSeconds"]
    with pytest.raises(ArithmeticError):
        ts.format_best_sellers_export({"lastUpdate": 5})

    class NoTruth:
        def __bool__(self):
            raise KeyError("truth")

    with pytest.raises(KeyError):
        ts.format_best_sellers_object({"categoryId": NoTruth()})


def test_module_attributes_rebound_during_a_call_are_used_at_once(monkeypatch, converters):
    # Each read of a module attribute sees the namespace as it is then, even
    # right after the same name was read: here a converter rebinds the next
    # one (and a table) between two reads of a call that has run before.
    ts._add_keepa_time_fields({"lastUpdate": 5}, "lastUpdate")
    ts.format_best_sellers_object({"domainId": 3})
    converters.clear()

    def seconds(value):
        monkeypatch.setattr(ts, "keepa_minutes_to_unix_milliseconds", lambda value: "new ms")
        return "s"

    monkeypatch.setattr(ts, "keepa_minutes_to_unix_seconds", seconds)
    row = {"lastUpdate": 5}
    ts._add_keepa_time_fields(row, "lastUpdate")
    assert row == {"lastUpdate": 5, "lastUpdateUnixSeconds": "s", "lastUpdateUnixMilliseconds": "new ms",
                   "lastUpdateUtc": ("utc", 5)}

    def rebinding_reader(value):
        monkeypatch.setattr(ts, "DOMAIN_INFO", {3: ("XX", "example.test")})
        return 3.0

    monkeypatch.setattr(ts, "_parse_number", rebinding_reader)
    assert ts.format_best_sellers_object({"domainId": 3})["amazonHost"] == "example.test"


def test_time_fields_for_another_field():
    row = {"seen": "3"}
    assert ts._add_keepa_time_fields(row, "seen") is None
    assert list(row) == ["seen", "seenUnixSeconds", "seenUnixMilliseconds", "seenUtc"]
    assert row["seenUtc"] == "2011-01-01T00:03:00Z"
    untouched = {"seen": 0}
    ts._add_keepa_time_fields(untouched, "seen")
    assert untouched == {"seen": 0}


def test_missing_time_module_function_fails_the_import():
    code = ("import sys, types\n"
            "import merxly.keepa\n"
            "fake = types.ModuleType('merxly.keepa.time')\n"
            "fake.keepa_minutes_to_unix_milliseconds = fake.keepa_minutes_to_unix_seconds = abs\n"
            "sys.modules['merxly.keepa.time'] = fake\n"
            "try:\n"
            "    import merxly.keepa.toplist_shaper\n"
            "except ImportError as e:\n"
            "    print(type(e).__name__, e.name, e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ImportError merxly.keepa.time cannot import name 'keepa_minutes_to_utc_iso' from "
                               "'merxly.keepa.time'")


@pytest.mark.parametrize("category", [7, -7, 10, 2**63 - 1, -2**63, -2**63 - 1, 2**64, 10**30])
def test_whole_number_category_ids_are_written_as_str_writes_them(category):
    (row,) = ts.format_best_sellers_export({"categoryId": category, "asinList": ["A"]}).list_rows
    assert row["categoryId"] == str(category) and type(row["categoryId"]) is str
