import gc

import pytest

import merxly.keepa.toplist_shaper as ts
from tests.support.robust import assert_no_leak, assert_only_python_errors, callables_of, only_python_errors

CALLABLES = callables_of(ts, instances={ts.FormattedBestSellersExport: lambda: ts.FormattedBestSellersExport(
    [{"domainId": 1}], [])})


def test_every_callable_is_covered():
    assert {"format_best_sellers_export", "format_best_sellers_object", "_asin_rows", "_add_keepa_time_fields",
            "_is_valid_keepa_time", "_parse_number", "_parse_int", "FormattedBestSellersExport",
            "FormattedBestSellersExport.extra_sheets", "FormattedBestSellersExport().to_dict"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(name):
    assert_only_python_errors(CALLABLES[name])


def test_arbitrary_best_sellers_objects_give_python_errors():
    from hypothesis import given, settings, strategies as st

    from tests.support.robust import arbitrary

    keys = st.sampled_from(["domainId", "categoryId", "asinList", "lastUpdate", "domain", "bestSellersListRaw"])
    objects = st.dictionaries(keys, st.one_of(arbitrary, st.lists(arbitrary, max_size=4)), max_size=5)

    @settings(deadline=None)
    @given(objects, st.one_of(st.sampled_from(["US", "uk", "", "\ud800"]), st.text(max_size=3)), arbitrary, arbitrary)
    def check(obj, site, domain_id, category_id):
        with only_python_errors():
            ts.format_best_sellers_export(obj, site=site, domain_id=domain_id, category_id=category_id)

    check()


def test_repeated_calls_do_not_leak():
    class Loud:
        def __str__(self):
            raise ValueError("no text")

    good = {"domainId": "3", "categoryId": 172282, "asinList": ["B01", 17, "B02"], "lastUpdate": "6000000",
            "extra": [1]}
    odd = {"domainId": "nan", "categoryId": 1.5, "asinList": ("B1",), "lastUpdate": -1}
    failing = {"asinList": ["A", Loud()]}
    sub = type("D", (dict,), {})()
    site = "uk"
    record = ts.FormattedBestSellersExport([good], [])

    def calls():
        ts.format_best_sellers_export(good)
        ts.format_best_sellers_export(odd, site=site, domain_id=7, category_id="9")
        ts.format_best_sellers_export(None)
        for bad in (lambda: ts.format_best_sellers_export(failing), lambda: ts.format_best_sellers_export(sub),
                    lambda: ts.format_best_sellers_object(good, site=None), lambda: ts._asin_rows(good, 1),
                    lambda: ts._add_keepa_time_fields({"lastUpdate": "1"}, 5), lambda: ts._parse_int(value=1, x=2)):
            try:
                bad()
            except (TypeError, ValueError):
                pass
        for value in ("1e400", 10**400, " 12 ", "x", 2.5, None):
            ts._parse_int(value)
            ts._is_valid_keepa_time(value)
        record.extra_sheets()
        record.to_dict()

    assert_no_leak(calls, good, odd, failing, sub, site, record, good["extra"], n=100_000 // 20)


def test_rebound_tables_record_class_and_recursion_do_not_leak(monkeypatch):
    class Table:
        def __init__(self, table):
            self.table = table

        def __contains__(self, key):
            return key in self.table

        def __getitem__(self, key):
            return self.table[key]

        def get(self, key, default):
            return self.table.get(key, default)

    sub = type("Sub", (ts.FormattedBestSellersExport,), {})
    monkeypatch.setattr(ts, "DOMAIN_INFO", Table(dict(ts.DOMAIN_INFO)))
    monkeypatch.setattr(ts, "SITE_DOMAIN", Table(dict(ts.SITE_DOMAIN)))
    monkeypatch.setattr(ts, "FormattedBestSellersExport", sub)
    obj = {"categoryId": "7", "asinList": ["A", "B"], "lastUpdate": 6_000_000}
    site = "de"

    def calls():
        ts.format_best_sellers_export(obj, site=site)
        ts.format_best_sellers_export(obj, domain_id=7)

    assert_no_leak(calls, obj, site, sub, n=20_000)

    monkeypatch.setattr(ts, "_parse_number", ts._parse_int)
    value = object()

    def recursing():
        with pytest.raises(RecursionError):
            ts._parse_int(value)

    assert_no_leak(recursing, value, n=200, warmup=20)


# ---- hooks that reach the rows being built ------------------------------------------------

def _lists_of_asin_rows():
    """The lists of ASIN rows alive now, as any code can find them."""
    return [o for o in gc.get_objects()
            if type(o) is list and o and all(type(r) is dict and "bestSellerRank" in r for r in o)]


def _clear_asin_rows():
    for rows in _lists_of_asin_rows():
        rows.clear()


class Vanishing:
    """An entry that leaves asinList when it is written out, and empties the
    rows built so far once the last reference to it goes."""

    def __init__(self, asin_list):
        self.asin_list = asin_list

    def __str__(self):
        self.asin_list.remove(self)
        self.asin_list = None
        return "V"

    def __del__(self):
        _clear_asin_rows()


def _vanishing_list():
    asin_list = ["A", None, "B", "C", "D"]
    asin_list[1] = Vanishing(asin_list)
    return asin_list


def _edit_last_row():
    for rows in _lists_of_asin_rows():
        rows[-1]["domain"] = rows[-1]["asin"] = "edited"


class AfterFirst(list):
    """A list whose iterator runs ``action`` once, after its first item."""

    def __init__(self, items, action):
        super().__init__(items)
        self.action = action

    def __iter__(self):
        for i, entry in enumerate(list.__iter__(self)):
            yield entry
            if i == 0:
                self.action()


@pytest.mark.parametrize("make_list, expected", [
    # The dropped entry's __del__ runs once the loop moves past it, as in a Python loop.
    (_vanishing_list, [(3, "C", "DE"), (4, "D", "DE")]),
    (lambda: AfterFirst(["A", "B", "C"], _clear_asin_rows), [(2, "B", "DE"), (3, "C", "DE")]),
    # A row edited from outside leaves the next rows as the summary row makes them.
    (lambda: AfterFirst(["A", "B", "C"], _edit_last_row), [(1, "edited", "edited"), (2, "B", "DE"),
                                                          (3, "C", "DE")]),
])
def test_rows_emptied_or_edited_by_hooks_while_they_are_built(make_list, expected):
    list_row = {"domain": "DE", "domainId": 3}
    rows = ts._asin_rows({"asinList": make_list()}, list_row)
    assert [(r["bestSellerRank"], r["asin"], r["domain"]) for r in rows] == expected
    assert all(list(r) == ["domainId", "domain", "amazonHost", "categoryId", "categoryUrl", "lastUpdate",
                           "lastUpdateUtc", "asinCount", "bestSellerRank", "asin", "rowSource"] and
               r["domainId"] == 3 and r["rowSource"] == "bestSellersList" for r in rows if r["asin"] != "edited")
