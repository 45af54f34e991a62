"""Module functions on inputs whose hooks change what is being walked.

Each case draws a plan of a realistic input (tests/support/hostile.py), builds
it and calls the native function: with hooks that act, any Python exception
but SystemError is accepted (and, where marked, the result must equal a
plain-Python rendering of the function run on its own copy); with the same
hooks doing nothing, the result (or the exception type) must equal that
rendering's.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile
import types

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from tests.support import hostile as h
from tests.support import twins
from tests.support.robust import io_guard, sanitized

EXAMPLES = int(os.environ.get("MERXLY_HOSTILE_EXAMPLES", 25 if sanitized() else 150))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    phases=[Phase.explicit, Phase.generate],
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])


def _outcome(fn, args, kwargs):
    """("ok", canon(result)) or ("error", exception type); SystemError escapes."""
    try:
        result = fn(*args, **kwargs)
    except SystemError:
        raise
    except Exception as e:  # noqa: BLE001 - any Python error is an accepted outcome
        if isinstance(e, TypeError) and "has incorrect type" in str(e):
            return ("refused", None)  # an argument not of its annotated built-in type
        return ("error", type(e))
    return ("ok", h.canon(result))


def _build_call(plans, kwplans, markers):
    reg = h.Registry(markers)
    args = [h.build(p, reg)[0] for p in plans]
    kwargs = {k: h.build(p, reg)[0] for k, p in kwplans.items()}
    return args, kwargs, reg


def check(native, reference, plans=(), kwplans=None, *, markers=(), compare_hostile=False, same_errors=True):
    """Hostile run, then the plain run compared with ``reference``."""
    kwplans = kwplans or {}
    args, kwargs, reg = _build_call(plans, kwplans, markers)
    got = _outcome(native, args, kwargs)
    reg.armed = False
    timed = any(map(h.finalizes, (*plans, *kwplans.values())))
    if compare_hostile and reference is not None and not timed:
        rargs, rkwargs, rreg = _build_call(plans, kwplans, markers)
        want = _outcome(reference, rargs, rkwargs)
        rreg.armed = False
        if want[0] == "ok" and got[0] != "refused":
            assert got == want, (reg.fired, rreg.fired)
    if reference is None:
        return
    plain = [h.plain(p) for p in plans]
    kwplain = {k: h.plain(p) for k, p in kwplans.items()}
    args, kwargs, _ = _build_call(plain, kwplain, markers)
    got = _outcome(native, args, kwargs)
    rargs, rkwargs, _ = _build_call(plain, kwplain, markers)
    want = _outcome(reference, rargs, rkwargs)
    if got[0] != "refused" and (want[0] == "ok" or same_errors):
        assert got == want


lit = lambda s: s.map(lambda v: ("lit", v))  # noqa: E731
leaf_text = st.one_of(lit(h.texts), h.str_plan(), h.obj_plan(), h.dropping(lit(h.texts)))
leaf_str = st.one_of(lit(h.texts), h.str_plan(), h.dropping(h.str_plan()))


def record(keys, values, action=h.actions):
    """A dict plan with keys drawn from ``keys``."""
    return h.dict_plan(st.lists(st.tuples(st.sampled_from(keys), values), max_size=len(keys)), action)


# ---- keepa shaping ------------------------------------------------------------------------------------

import merxly.keepa.toplist_shaper as ts  # noqa: E402


CARRIED = ("domainId", "domain", "amazonHost", "categoryId", "categoryUrl", "lastUpdate", "lastUpdateUtc",
           "asinCount")


KEEPA_MARKERS = ("bestSellerRank", "asin", "rowSource", "asinCount")

keepa_leaf = st.one_of(lit(h.texts), h.str_plan(dels=h.on_del), h.obj_plan(dels=h.on_del),
                       h.dropping(lit(h.texts), h.actions))
asin_list = h.list_plan(keepa_leaf, max_size=6)
best_sellers = record(
    ["domainId", "categoryId", "asinList", "lastUpdate", "extra"],
    st.one_of(asin_list, keepa_leaf, lit(st.sampled_from([3, 6_000_000, None, 0, 2.5]))))
sites = st.one_of(lit(st.sampled_from(["US", "uk", "de", "zz"])), h.str_plan(st.sampled_from(["us", "JP", "x"])))
loose = st.one_of(lit(st.sampled_from([None, 3, "5", "nan", 0])), keepa_leaf)

# Python code that runs while the ASIN rows are made can free the row that the
# next one is copied from: the rows must still come out as the Python makes them.


@pytest.mark.parametrize("name", ["format_best_sellers_export", "format_best_sellers_object"])
@SETTINGS
@given(bs=best_sellers, site=sites, domain_id=loose, category_id=loose)
def test_keepa_export_and_summary_row(name, bs, site, domain_id, category_id):
    check(getattr(ts, name), getattr(twins, name), (bs,),
          {"site": site, "domain_id": domain_id, "category_id": category_id},
          markers=KEEPA_MARKERS, compare_hostile=True)


@SETTINGS
@given(best_sellers, record(list(CARRIED), keepa_leaf))
def test_keepa_asin_rows(bs, list_row):
    check(ts._asin_rows, twins._asin_rows, (bs, list_row), markers=KEEPA_MARKERS, compare_hostile=True)


@SETTINGS
@given(st.one_of(leaf_text, lit(st.sampled_from([None, True, 7, 1e400, -2.0, "1e400"]))))
def test_keepa_numbers(value):
    check(ts._parse_number, twins._parse_number, (value,), compare_hostile=True)
    check(ts._parse_int, twins._parse_int, (value,), compare_hostile=True)


# The reproducers the rows fault was first seen with, kept as plain cases.
def _rows_lists():
    import gc
    return [o for o in gc.get_objects() if type(o) is list and o and type(o[0]) is dict and "bestSellerRank" in o[0]]


class _Leaving(str):
    """str() takes it out of its list; dropped, it empties the rows made so far."""

    def __str__(self):
        with contextlib.suppress(ValueError):
            self.owner.remove(self)
        return str.__str__(self)

    def __del__(self):
        for rows in _rows_lists():
            rows.clear()


def _entry_leaves_and_rows_are_cleared():
    entries = ["A1", _Leaving("B2"), "C3", "D4"]
    entries[1].owner = entries
    return entries


class _RowsClearingList(list):
    """Iterated, it empties the rows made so far after the second item."""

    def __iter__(self):
        i = 0
        while i < list.__len__(self):
            yield list.__getitem__(self, i)
            if i == 1:
                for rows in _rows_lists():
                    rows.clear()
            i += 1


@pytest.mark.parametrize("make", [_entry_leaves_and_rows_are_cleared,
                                  lambda: _RowsClearingList(["A1", "B2", "C3", "D4"])],
                         ids=["entry-str-and-del", "list-iter-clears-rows"])
def test_keepa_rows_survive_their_list_being_emptied(make):
    summary = {"domainId": 1, "domain": "US", "categoryId": "5"}
    got = h.canon(ts._asin_rows({"asinList": make()}, dict(summary)))
    want = h.canon(twins._asin_rows({"asinList": make()}, dict(summary)))
    assert got == want


# ---- ASIN report lookup ------------------------------------------------------------------------------

import merxly.asin_data.services.sheet_links as sl  # noqa: E402


report_item = record(["asin", "ASIN", "site", "country", "url", "fileUrl", "file"], leaf_text)
report_data = st.recursive(
    st.one_of(report_item, leaf_text),
    lambda inner: st.one_of(h.list_plan(inner, max_size=4),
                            record(["record", "file", "items", "data", "rows", "url", "report"], inner)),
    max_leaves=8)


@SETTINGS
@given(report_data, lit(st.sampled_from(["B0A", "B01X", ""])), lit(st.sampled_from(["US", "UK", ""])))
def test_sheet_links_select_record(data, asin, site):
    check(sl._select_record, twins._select_record, (data,), {"asin": asin, "site": site}, compare_hostile=True)


@SETTINGS
@given(report_data)
def test_sheet_links_report_url(data):
    check(sl._extract_report_url, twins._extract_report_url, (data,), compare_hostile=True)


@SETTINGS
@given(leaf_str)
def test_sheet_links_base_url(ops_url):
    def py(ops_url):
        base = ops_url.rstrip("/")
        return base[:-4] if base.endswith("/api") else base
    check(sl._sheet_links_base_url, py, (ops_url,))


# ---- Google Trends workbook -----------------------------------------------------------------------

import merxly.google_trends.export.xlsx as gx  # noqa: E402

trend_row = record(["date", "keyword", "value", "geo_name", "query", "nested", "x.y"],
                   st.one_of(leaf_text, lit(st.sampled_from([1, 2.5, True, None])),
                             h.list_plan(leaf_text, max_size=3)))
trend_rows = h.list_plan(st.one_of(trend_row, leaf_text), max_size=4)
scenarios = st.sampled_from(["interest-over-time", "interest-by-region", "related-queries", "suggestions",
                             "trending-searches", "other"])


def py_fields(rows):
    fields = []
    for row in rows:
        for key, value in row.items():
            if isinstance(value, (dict, list)):
                continue
            if key not in fields:
                fields.append(key)
            if len(fields) >= 24:
                return fields
    return fields


@SETTINGS
@given(trend_rows)
def test_xlsx_fields(rows):
    check(gx._fields, py_fields, (rows,), compare_hostile=True, same_errors=False)


@SETTINGS
@given(scenarios, trend_rows)
def test_xlsx_columns_for_scenario(scenario, rows):
    check(gx._columns_for_scenario, None, (("lit", scenario), rows))


def py_get_value(row, field):
    current = row
    for part in field.split("."):
        if isinstance(current, dict):
            current = current.get(part)
        elif isinstance(current, list) and part.isdigit():
            index = int(part)
            current = current[index] if index < len(current) else None
        else:
            return None
    return current


@SETTINGS
@given(trend_row, st.one_of(lit(st.sampled_from(["date", "nested.0", "x.y", "nested.1.z", "value"])),
                            h.str_plan(st.sampled_from(["date", "nested.0"]))))
def test_xlsx_get_value(row, field):
    check(gx._get_value, py_get_value, (row, field), compare_hostile=True)


@SETTINGS
@given(trend_row)
def test_xlsx_cell_and_column_values(row):
    for column in (gx.INTEREST_TIME_COLUMNS + gx.RELATED_COLUMNS)[:6]:
        check(gx._column_value, None, (row, ("lit", column)))
    check(gx._cell_value, None, (row,))


@SETTINGS
@given(lit(scenarios), st.one_of(lit(st.sampled_from(["US", ""]))),
       record(["keyword", "keywords", "kw_list"], st.one_of(leaf_text, h.list_plan(leaf_text, max_size=3))),
       trend_rows)
def test_xlsx_sheet_title(scenario, geo, params, rows):
    check(gx._sheet_title, None, (), {"scenario": scenario, "geo": geo, "params": params, "rows": rows})


@settings(SETTINGS, max_examples=max(10, EXAMPLES // 5))
@given(scenarios, trend_rows, record(["keyword", "kw_list"], leaf_text))
def test_xlsx_export(scenario, rows, params):
    with tempfile.TemporaryDirectory() as d:
        target = pathlib.Path(d, "out.xlsx")
        check(gx.export_rows_to_xlsx, None, (), {"rows": rows, "output_path": ("lit", target),
                                                "scenario": ("lit", scenario), "params": params})


# ---- Seller Sprite column glossary -------------------------------------------------------------

import merxly.seller_sprite.export.column_glossary as cg  # noqa: E402

md_lines = st.one_of(lit(st.sampled_from(["| asin | ASIN 编号 |", "|字段|说明|", "| a/b, c | x | y  z |",
                                          "|---|---|", "no table", "| `k.v` | desc |"])),
                     h.str_plan(st.sampled_from(["| asin | ASIN |", "| a | b | c |"])))


@SETTINGS
@given(md_lines)
def test_glossary_line_helpers(line):
    for fn in (cg._parse_markdown_row, cg._split_field_names, cg._is_field_name, cg._clean_desc):
        check(fn, None, (line,))


# ---- answer fetch headers ---------------------------------------------------------------------------

import merxly.amazon_rufus.services.answer_fetch as af  # noqa: E402


header_keys = st.one_of(st.sampled_from(["Cookie", "content-type", "X-A", "Content-Length", "accept"]),
                        h.str_plan(st.sampled_from(["X-B", "cookie", "Content-Type"]),
                                   hooks=("__str__", "__hash__", "__eq__", "lower")),
                        h.obj_plan(st.sampled_from(["X-C", "COOKIE"]), hooks=("__str__", "__hash__", "__eq__")))
headers = h.dict_plan(st.lists(st.tuples(header_keys, leaf_text), max_size=5))


@SETTINGS
@given(headers, lit(st.sampled_from(["a=1", ""])))
def test_answer_fetch_headers(base, cookie):
    client = af.HeadlessRufusClient.__new__(af.HeadlessRufusClient)
    check(af.HeadlessRufusClient._build_headers, twins._build_headers, (("lit", client), base, cookie),
          compare_hostile=True)


# ---- integration accounts -------------------------------------------------------------------------

import merxly.shared.linked_logins as ll  # noqa: E402


@SETTINGS
@given(record(["X-MCP-API-Key", "x-mcp-api-key", "other"], leaf_text))
def test_linked_logins_api_key(headers):
    check(ll._has_mcp_api_key, lambda hs: bool(hs.get("X-MCP-API-Key")), (headers,), compare_hostile=True)


@SETTINGS
@given(leaf_str, leaf_str)
def test_linked_logins_decrypt(value, key):
    check(ll.decrypt_integration_account_value, None, (value, key))


# ---- browser helpers -------------------------------------------------------------------------------

from merxly.amazon_rufus.services import browser  # noqa: E402

SERVICE = browser.BrowserAttachService


@SETTINGS
@given(st.one_of(lit(st.sampled_from(["https://a.test/x?tabId=7&b=1", "https://a.test/"])), leaf_str),
       st.one_of(lit(st.sampled_from(['{"tabId": "T"}', '{"tab_id": 5}', "[1]", "{"])), leaf_str))
def test_browser_tab_id(url, body):
    check(SERVICE._extract_tab_id, None, (("lit", SERVICE()), url, body))


cookie = record(["domain", "name", "value"],
                st.one_of(lit(st.sampled_from([".amazon.com", "at-main", "sso-state-main", "x"])), leaf_text))
storage = record(["cookies", "origins"], h.list_plan(st.one_of(cookie, leaf_text), max_size=4))


def py_has_cookie(self, context, marketplace_url):
    from urllib.parse import urlsplit
    host = (urlsplit(marketplace_url).hostname or "").lower()
    state = context.storage_state()
    if not isinstance(state, dict):
        return False
    for c in state.get("cookies", []):
        if not isinstance(c, dict):
            continue
        domain = str(c.get("domain") or "").strip().lower().lstrip(".")
        name = str(c.get("name") or "").strip().lower()
        if name in {"sso-state-main", "at-main"} and domain and (domain == host or host.endswith("." + domain)):
            return True
    return False


@SETTINGS
@given(storage)
def test_browser_login_cookie(state):
    def call(fn):
        def run(state):
            context = types.SimpleNamespace(storage_state=lambda: state)
            return fn(SERVICE(), context, "https://www.amazon.com/")
        return run
    check(call(SERVICE._has_marketplace_login_cookie), call(py_has_cookie), (state,), compare_hostile=True)


class _Page:
    def __init__(self, text):
        self.text = text

    def evaluate(self, script):
        return self.text


@SETTINGS
@given(h.list_plan(st.one_of(leaf_text, lit(st.sampled_from(["Hello, Sign in", "Hi Ann"]))), max_size=4))
def test_browser_logged_in_pages(texts):
    def run(texts):
        context = types.SimpleNamespace(storage_state=lambda: {})
        pages = [_Page(t) for t in texts] if type(texts) is list else texts
        return SERVICE()._is_marketplace_logged_in(context=context, pages=pages,
                                                   marketplace_url="https://www.amazon.com/")
    check(run, None, (texts,))


# ---- small helpers of the other modules ----------------------------------------------------------

import merxly.shopify.services.form_catalog as fc  # noqa: E402


@SETTINGS
@given(st.one_of(leaf_str, lit(st.sampled_from(list(fc.OPERATION_REGISTRY)[:3] + ["nope"]))))
def test_form_catalog_lookup(operation):
    check(fc.get_operation_config, None, (operation,))


import merxly.skills.marketplace.call_tally as ct  # noqa: E402


@SETTINGS
@given(leaf_str, st.one_of(leaf_str, lit(st.just(None))))
def test_call_tally_record(identifier, client_id):
    sent = []

    class Client:
        def batch_usage(self, records):
            sent.append(h.canon(records))

    import merxly.skills.marketplace.client as client_module
    old = client_module.MarketplaceClient
    client_module.MarketplaceClient = Client
    try:
        with io_guard():
            check(ct.CallTally().record, None, (identifier, client_id))
    finally:
        client_module.MarketplaceClient = old
