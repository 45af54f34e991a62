"""Where the ops system lives, read from the installation settings."""
from __future__ import annotations

from merxly import config

OPS_URL_ENV = "MERXLY_OPS_URL"
OPS_URL_KEY = "ops_url"


def get_ops_system_url(*, required: bool = True) -> str:
    """The ops system base URL: ``$MERXLY_OPS_URL``, else ``"ops_url"`` of the settings file.

    When neither is set: an error naming both, or the empty text if not ``required``.
    """
    if not required and config.get_setting(OPS_URL_ENV, OPS_URL_KEY) in (None, ""):
        return ""
    return config.require_text_setting(OPS_URL_ENV, OPS_URL_KEY, "the ops system URL")
