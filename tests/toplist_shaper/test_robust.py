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
