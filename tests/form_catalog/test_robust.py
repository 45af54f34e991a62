import pytest
from hypothesis import given, settings

import merxly.shopify.services.form_catalog as fc
from tests.support.robust import arbitrary, assert_no_leak, assert_only_python_errors, callables_of, only_python_errors

CALLABLES = callables_of(fc, instances={fc.ShopifyOperationConfig: lambda: fc.OPERATION_REGISTRY["delete"]})


def test_every_callable_is_covered():
    assert {"get_operation_config", "ShopifyOperationConfig", "ShopifyOperationConfig.to_legacy_dict",
            "ShopifyOperationConfig.template_id.fget"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_arbitrary_arguments_give_python_errors(monkeypatch, name):
    monkeypatch.setattr(fc, "get_shopify_template_id", lambda name: 1)
    assert_only_python_errors(CALLABLES[name])


def test_repeated_calls_do_not_leak(monkeypatch):
    monkeypatch.setattr(fc, "get_shopify_template_id", lambda name: len(name) - 6)
    good, short, bad, sub = "price_update", "delete", "nope", type("S", (str,), {})("delete")
    row = fc.OPERATION_REGISTRY["price_update"]

    def calls():
        fc.get_operation_config(good)
        for args in ((short,), (bad,), (sub,), (None,), (good, good)):
            try:
                fc.get_operation_config(*args)
            except (TypeError, fc.ShopifyParamsError):
                pass
        try:
            fc.get_operation_config(operation=good, extra=bad)
        except TypeError:
            pass
        row.to_legacy_dict()
        row.template_id

    assert_no_leak(calls, good, short, bad, sub, row, n=100_000 // 8)


@settings(max_examples=300)
@given(value=arbitrary)
def test_arbitrary_template_ids_give_python_errors(value):
    # Whatever the configuration hands back, the property and the lookup end in
    # a result or a Python error, never a broken C-level contract.
    row = fc.OPERATION_REGISTRY["delete"]
    saved = fc.get_shopify_template_id
    fc.get_shopify_template_id = lambda name: value
    try:
        for read in (lambda: row.template_id, lambda: fc.get_operation_config("delete")):
            with only_python_errors():
                read()
    finally:
        fc.get_shopify_template_id = saved
