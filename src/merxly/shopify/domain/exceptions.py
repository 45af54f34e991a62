"""Errors of the Shopify work-order operations."""


class ShopifyError(Exception):
    """Base class of the Shopify errors."""


class ShopifyParamsError(ShopifyError):
    """The parameters of a Shopify operation are not usable."""
