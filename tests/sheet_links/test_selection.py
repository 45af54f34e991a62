"""Picking the record out of the ops answer and finding the report URL in it."""
from collections import OrderedDict
from unittest.mock import MagicMock

import pytest

import merxly.asin_data.services.sheet_links as sl

B01_US = {"asin": "B01", "site": "US", "url": "https://f/b01"}
B02_US = {"asin": "B02", "site": "US", "url": "https://f/b02"}
B02_DE = {"asin": "B02", "site": "DE"}
LOOSE = {"ASIN": "  b03 ", "country": "us"}
UNSTATED = {"url": "https://f/any"}
LATEST = {"url": "https://f/latest"}
RECORD = {"url": "https://f/record", "items": [B02_US]}
ASIN_IN_CAPS_KEY = {"asin": "", "ASIN": "B04"}
ZERO_ASIN = {"asin": 0, "site": "US"}
CN_SITE = {"asin": "B05", "站点": "jp"}
CN_COUNTRY = {"asin": "B05", "国家": "fr"}
SUB = OrderedDict(asin="B06", site="US")
DATA_DICT = {"id": 1, "data": {"report": {"downloadUrl": "https://f/nested"}}}
TEXTS = ["a", "b"]
TUPLE = (B02_US,)

# (case, data, asin, site, expected record: the very object)
SELECT_CASES = [
    ("record key beats list key", {"items": [B01_US], "latest": LATEST}, "B01", "US", LATEST),
    ("record keys in their order", {"report": LATEST, "record": RECORD}, "B02", "US", RECORD),
    ("wrapped record is not searched", {"record": RECORD}, "B02", "US", RECORD),
    ("first list key wins", {"rows": [B01_US], "items": [B02_DE, B02_US]}, "B01", "US", B02_DE),
    ("dict under data is no list", DATA_DICT, "B01", "US", DATA_DICT),
    ("plain record is itself", B01_US, "X", "Y", B01_US),
    ("second record by ASIN", [B01_US, B02_US], "B02", "US", B02_US),
    ("no match falls back to the first", [B01_US, B02_US], "B09", "US", B01_US),
    ("site must match too", [B02_DE, B02_US], "B02", "US", B02_US),
    ("record values normalised", [B01_US, LOOSE], "B03", "US", LOOSE),
    ("requested values compared as passed", [B01_US, LOOSE], "b03", "US", B01_US),
    ("empty asin falls to ASIN", [B01_US, ASIN_IN_CAPS_KEY], "B04", "US", ASIN_IN_CAPS_KEY),
    ("zero asin states nothing", [B01_US, ZERO_ASIN], "ANY", "US", ZERO_ASIN),
    ("unstated record matches first", [UNSTATED, B02_US], "B02", "US", UNSTATED),
    ("站点 is a site key", [B01_US, CN_SITE], "B05", "JP", CN_SITE),
    ("国家 is a site key", [B01_US, CN_COUNTRY], "B05", "FR", CN_COUNTRY),
    ("dict subclass counts", [B01_US, SUB], "B06", "US", SUB),
    ("non-dict elements skipped", ["x", 3, B02_US], "B02", "US", B02_US),
    ("empty list", [], "B01", "US", None),
    ("only texts: first text", TEXTS, "B01", "US", "a"),
    ("None unchanged", None, "B01", "US", None),
    ("text unchanged", "text", "B01", "US", "text"),
    ("number unchanged", 7, "B01", "US", 7),
    ("tuple unchanged", TUPLE, "B02", "US", TUPLE),
]


@pytest.mark.parametrize("data, asin, site, expected", [c[1:] for c in SELECT_CASES],
                         ids=[c[0] for c in SELECT_CASES])
def test_select_record(data, asin, site, expected):
    got = sl._select_record(data, asin=asin, site=site)
    assert got is expected or (type(expected) is int and got == expected)


def test_select_record_reads_without_changing():
    data = {"items": [B01_US, dict(B02_US)]}
    snapshot = repr(data)
    sl._select_record(data, asin="B02", site="US")
    assert repr(data) == snapshot


def test_record_site_is_worked_out_even_when_the_asin_differs():
    seen = []

    class Watched(dict):
        def get(self, key, default=None):
            seen.append(key)
            return super().get(key, default)

    sl._select_record([Watched(asin="B01", site="US")], asin="B09", site="US")
    assert seen == ["asin", "site"]


def test_site_is_not_compared_once_the_asin_differs():
    compared = []

    class Site(str):
        def __str__(self):
            return self

        def strip(self):
            return self

        def upper(self):
            return self

        def __eq__(self, other):
            compared.append(other)
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    records = [{"asin": "B01", "site": Site("US")}, {"asin": "B09", "site": Site("US")}]
    assert sl._select_record(records, asin="B09", site="US") is records[1]
    assert compared == ["US"]


def test_selection_recurses_through_the_module_attribute(monkeypatch):
    calls = []
    original = sl._select_record

    def spy(data, *, asin, site):
        calls.append(data)
        return original(data, asin=asin, site=site)

    monkeypatch.setattr(sl, "_select_record", spy)
    items = [B01_US]
    assert original({"items": items}, asin="B01", site="US") is B01_US
    assert calls == [items]


# (case, record, expected URL)
URL_CASES = [
    ("blank url skipped, reportUrl stripped", {"url": "   ", "reportUrl": "  https://f/r  "}, "https://f/r"),
    ("key order, not dict order", {"url": "https://f/u", "file_url": "https://f/f"}, "https://f/f"),
    ("every key spelling", {"aliyunUrl": "https://f/a"}, "https://f/a"),
    ("top level beats file", {"file": {"url": "https://f/in-file"}, "aliyun_url": "https://f/top"}, "https://f/top"),
    ("file at any depth beats report", {"report": {"url": "https://f/rep"},
                                        "file": {"data": {"file": {"fileUrl": "https://f/deep"}}}},
     "https://f/deep"),
    ("report beats data", {"data": {"url": "https://f/data"}, "report": {"url": "https://f/rep"}}, "https://f/rep"),
    ("data searched last", {"data": {"url": "https://f/data"}}, "https://f/data"),
    ("text under file", {"file": "https://f/x"}, None),
    ("object under url", {"url": {"url": "https://f/x"}}, None),
    ("number under fileUrl", {"fileUrl": 5}, None),
    ("lists never descended", {"file": [{"url": "https://f/x"}]}, None),
    ("other keys never descended", {"payload": {"url": "https://f/x"}}, None),
    ("empty dict", {}, None),
    ("not a dict", [{"url": "https://f/x"}], None),
    ("text", "https://f/x", None),
    ("None", None, None),
]


@pytest.mark.parametrize("record, expected", [c[1:] for c in URL_CASES], ids=[c[0] for c in URL_CASES])
def test_extract_report_url(record, expected):
    got = sl._extract_report_url(record)
    assert got == expected
    if expected is not None:
        assert type(got) is str


def test_url_found_inside_data_of_a_record_selected_whole():
    record = sl._select_record(DATA_DICT, asin="B01", site="US")
    assert sl._extract_report_url(record) == "https://f/nested"


def test_str_subclass_url_comes_back_as_str():
    class Text(str):
        pass

    got = sl._extract_report_url({"url": Text(" https://f/s ")})
    assert got == "https://f/s" and type(got) is str


def test_self_nesting_record_ends_in_recursion_error():
    record = {}
    record["file"] = record
    with pytest.raises(RecursionError):
        sl._extract_report_url(record)


def test_extraction_recurses_through_the_module_attribute(monkeypatch):
    original, seen = sl._extract_report_url, []

    def spy(nested):
        seen.append(nested)
        return "https://f/rebound" if nested == "report" else None

    monkeypatch.setattr(sl, "_extract_report_url", spy)
    assert original({"file": "file", "report": "report", "data": "data"}) == "https://f/rebound"
    assert seen == ["file", "report"]


def test_only_a_text_from_the_nested_search_is_taken(monkeypatch):
    original = sl._extract_report_url
    answers = {"file": 1, "report": "", "data": "https://f/data"}
    monkeypatch.setattr(sl, "_extract_report_url", lambda nested: answers[nested])
    assert original({"file": "file", "report": "report", "data": "data"}) == "https://f/data"


def test_argument_checks():
    with pytest.raises(TypeError, match=r"missing 2 required keyword-only arguments: 'asin' and 'site'"):
        sl._select_record([])
    with pytest.raises(TypeError, match=r"Argument 'asin' has incorrect type \(expected str, got NoneType\)"):
        sl._select_record([], asin=None, site="US")
    with pytest.raises(TypeError, match="takes 1 positional argument but 3 were given"):
        sl._select_record([], "B01", "US")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'record'"):
        sl._extract_report_url()



class Shouting(str):
    """A text that str() keeps, with its own strip() and upper()."""

    def __str__(self):
        return self

    def strip(self, chars=None):
        return Shouting(str.strip(self, chars) + "!")

    def upper(self):
        return str.upper(self).replace("!", "")


def py_is_for(item, asin, site):
    item_asin = str(item.get("asin") or item.get("ASIN") or "").strip().upper()
    item_site = str(item.get("site") or item.get("country") or item.get("站点") or item.get("国家") or "").strip().upper()
    return (not item_asin or item_asin == asin) and (not item_site or item_site == site)


# Stated values around str.strip() and str.upper(): every ASCII space, spaces and
# case mappings beyond ASCII, subclasses, non-texts.
STATED = [" b0x ", "\t\n\x0b\x0c\rb0x\x1c\x1d\x1e\x1f", "b0x\x85", "\u3000b0x\u2003", "\x00b0x", "b0x\x7f",
          "straße", "ǆ", "ｂ0x", "b0\u0131", "B0X", "b0", "b0xx", "`az{@AZ[", "", " \x1f ", 0, 17, 1.5,
          type("Text", (str,), {})(" b0x "), Shouting("b0x"), Shouting(" b0x!")]
WANTED = ["B0X", "STRASSE", "Ǆ", "Ｂ0X", "B0I", "b0x", "17", "1.5", "\x00B0X", "B0X\x7f", "B0X!", "`AZ{@AZ[", ""]


@pytest.mark.parametrize("key", ["asin", "ASIN", "country", "国家"])
@pytest.mark.parametrize("stated", STATED, ids=repr)
def test_stated_values_are_worked_out_as_python_does(key, stated):
    first = {"asin": "-", "site": "-"}
    record = {key: stated}
    for wanted in WANTED:
        asin, site = (wanted, "US") if key.lower() == "asin" else ("B0X", wanted)
        got = sl._select_record([first, record], asin=asin, site=site)
        assert (got is record) == py_is_for(record, asin, site), wanted


# ---- what says it is a dict, list or text ------------------------------------------

def claiming(cls, real):
    """A stand-in that passes isinstance(x, cls) through its __class__, as MagicMock(spec=cls) does,
    and reads `real`."""
    proxy = MagicMock(spec=cls)
    if cls is dict:
        proxy.get.side_effect = real.get
    elif cls is list:
        proxy.__iter__.side_effect = lambda: iter(real)
        proxy.__getitem__.side_effect = real.__getitem__
        proxy.__len__.return_value = len(real)
    else:
        proxy.strip.side_effect = real.strip
    return proxy


PROXY_B02 = claiming(dict, B02_US)

# (case, data, expected record: the very object)
CLAIMED_SELECT_CASES = [
    ("a dict's record key", claiming(dict, {"record": B01_US}), B01_US),
    ("a dict under a record key", {"record": PROXY_B02}, PROXY_B02),
    ("a list under a list key", {"items": claiming(list, [B01_US, B02_US])}, B02_US),
    ("a list", claiming(list, [B01_US, B02_US]), B02_US),
    ("a list's dict element", [B01_US, PROXY_B02], PROXY_B02),
]


@pytest.mark.parametrize("data, expected", [c[1:] for c in CLAIMED_SELECT_CASES],
                         ids=[c[0] for c in CLAIMED_SELECT_CASES])
def test_select_record_honours_isinstance(data, expected):
    assert sl._select_record(data, asin="B02", site="US") is expected


@pytest.mark.parametrize("record, expected", [
    (claiming(dict, {"url": "https://f/d"}), "https://f/d"),
    ({"url": claiming(str, " https://f/s ")}, "https://f/s"),
    ({"file": claiming(dict, {"fileUrl": "https://f/n"})}, "https://f/n"),
], ids=["a dict", "a text", "a nested dict"])
def test_extract_report_url_honours_isinstance(record, expected):
    assert sl._extract_report_url(record) == expected


def test_nested_answer_is_taken_when_it_is_a_non_empty_text(monkeypatch):
    # A text by isinstance, empty by its length: passed over. A non-empty one is taken, and being
    # no exact str it is refused as the result.
    original = sl._extract_report_url
    empty, text = claiming(str, ""), claiming(str, "x")
    empty.__len__.return_value, text.__len__.return_value = 0, 1
    answers = {"file": empty, "report": text, "data": None}
    monkeypatch.setattr(sl, "_extract_report_url", lambda nested: answers[nested])
    with pytest.raises(TypeError, match=r"_extract_report_url\(\) returned incorrect type"):
        original({"file": "file", "report": "report", "data": "data"})
    answers["report"] = None
    assert original({"file": "file", "report": "report", "data": "data"}) is None
