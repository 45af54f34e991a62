"""A short tour of merxly's native modules on the bundled data in examples/data.

Run it with `make demo`; it needs no network and no browser.
"""
from __future__ import annotations

import os
import pathlib

DATA = pathlib.Path(__file__).parent / "data"


def section(title: str) -> None:
    print()
    print(f"== {title}")


def shopify() -> None:
    section("Shopify work-order operations (merxly.shopify.services.form_catalog)")
    # The template ids are settings; this demo reads them from its own settings file.
    os.environ["MERXLY_CONFIG_FILE"] = str(DATA / "config.json")
    from merxly.shopify.domain.exceptions import ShopifyParamsError
    from merxly.shopify.services import form_catalog

    for key, row in form_catalog.OPERATION_REGISTRY.items():
        print(f"{key:14} {row.form_ref:16} {row.image:28} template {row.template_id}")
    print("legacy view of price_update:", form_catalog.get_operation_config("price_update").to_legacy_dict())
    for operation in ("set_draft", "refund"):
        try:
            form_catalog.get_operation_config(operation)
        except ShopifyParamsError as exc:
            print(f"{operation}: refused: {exc}")


def main() -> None:
    shopify()


if __name__ == "__main__":
    main()
