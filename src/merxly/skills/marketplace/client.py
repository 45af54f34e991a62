"""Client of the skills marketplace service: usage reports.

The service URL is an installation setting read through :mod:`merxly.config`
when a client is made: environment ``MERXLY_SKILLS_MARKETPLACE_URL`` or key
``"skills_marketplace_url"`` of the settings file. Usage records are posted as
JSON ``{"records": [...]}`` to ``<service URL>/api/v1/usage/batch``.

Errors are raised as :class:`MarketplaceError` whose text names only what went
wrong (status code, transport error), never the records or the response body:
callers log it.
"""
from __future__ import annotations

from typing import Any

import httpx

from merxly import config

MARKETPLACE_URL_ENV = "MERXLY_SKILLS_MARKETPLACE_URL"
MARKETPLACE_URL_KEY = "skills_marketplace_url"
USAGE_BATCH_PATH = "/api/v1/usage/batch"
TIMEOUT_SECONDS = 10.0


class MarketplaceError(RuntimeError):
    """The skills marketplace is not configured, refused a request or cannot be reached."""


def get_marketplace_url() -> str:
    """The service base URL; a clear error when none is configured."""
    return config.require_text_setting(MARKETPLACE_URL_ENV, MARKETPLACE_URL_KEY,
                                       "the skills marketplace URL", MarketplaceError)


class MarketplaceClient:
    """Talks to the skills marketplace service configured for this installation."""

    def __init__(self) -> None:
        self.base_url = get_marketplace_url().rstrip("/")

    def batch_usage(self, records: list[dict[str, Any]]) -> None:
        """Send usage records in one request; raises MarketplaceError unless accepted (2xx)."""
        url = self.base_url + USAGE_BATCH_PATH
        try:
            response = httpx.post(url, json={"records": records}, timeout=TIMEOUT_SECONDS)
        except httpx.HTTPError as exc:
            # The transport error's text, not the request: it may hold the records.
            raise MarketplaceError(f"skills marketplace unreachable: {type(exc).__name__}: {exc}") from exc
        if not response.is_success:
            raise MarketplaceError(f"skills marketplace refused the usage report: HTTP {response.status_code}")


__all__ = ["MARKETPLACE_URL_ENV", "MARKETPLACE_URL_KEY", "MarketplaceClient", "MarketplaceError",
           "USAGE_BATCH_PATH", "get_marketplace_url"]
