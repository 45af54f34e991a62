"""A default reassigned through __defaults__ or __kwdefaults__ reaches the body
as it is, unchecked by the parameter's annotation, as in Python: every module
function then gives a Python error or a result, never a crash or a
SystemError, whatever the default is."""
import importlib
import inspect

import pytest

from tests.support.robust import _scratch_cwd, io_guard, only_python_errors

MODULES = [
    "merxly.seller_sprite.export.column_glossary", "merxly.shopify.services.form_catalog",
    "merxly.seller_sprite.tool_bridge", "merxly.google_trends.export.xlsx",
    "merxly.asin_data.services.sheet_links", "merxly.amazon_rufus.services.answer_fetch",
    "merxly.shared.linked_logins", "merxly.keepa.toplist_shaper", "merxly.skills.marketplace.call_tally",
    "merxly.amazon_rufus.services.browser",
]
# Browsers, network, the client-id file in the home folder, workbooks on disk.
IO = ("capture_seed_request", "watch_login", "open_marketplace", "capture_storage_state", "_start_new_chrome",
      "_wait_for_cdp", "_ensure_cdp_ready", "query", "_post_rufus", "fetch", "get_accounts", "record",
      "_get_client_id", "run", "scenarios", "quota_status", "job_status", "clear_owned_profile",
      "_is_cdp_available", "launch", "_attach", "export_rows_to_xlsx")
ODD = [5, b"xy", (1, 2), 2.5, object(), ["a"], {"k": 1}]


def functions():
    for name in MODULES:
        module = importlib.import_module(name)
        found = [(n, o) for n, o in vars(module).items() if hasattr(o, "__defaults__")]
        for cls in [o for o in vars(module).values() if isinstance(o, type) and o.__module__ == name]:
            found += [(f"{cls.__name__}.{n}", o) for n, o in vars(cls).items() if hasattr(o, "__defaults__")]
        for qualname, fn in found:
            if getattr(fn, "__module__", None) == name and not any(s in qualname for s in IO):
                yield pytest.param(fn, id=f"{name.rsplit('.', 1)[1]}.{qualname}")


def with_default(fn, param, value):
    """fn's defaults with every parameter defaulted, `param` to `value` and the
    required others too."""
    params = [p for p in inspect.signature(fn).parameters.values()
              if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    pick = lambda p: value if p is param or p.default is p.empty else p.default  # noqa: E731
    positional = tuple(pick(p) for p in params if p.kind != p.KEYWORD_ONLY)
    keyword = {p.name: pick(p) for p in params if p.kind == p.KEYWORD_ONLY}
    return params, positional or None, keyword or None


@pytest.mark.parametrize("fn", list(functions()))
def test_any_default_gives_a_python_error_or_a_result(fn):
    saved = fn.__defaults__, fn.__kwdefaults__
    params, _, _ = with_default(fn, None, None)
    try:
        with _scratch_cwd(), io_guard():
            for value in ODD:
                for param in params:
                    _, fn.__defaults__, fn.__kwdefaults__ = with_default(fn, param, value)
                    with only_python_errors():
                        fn()
    finally:
        fn.__defaults__, fn.__kwdefaults__ = saved
