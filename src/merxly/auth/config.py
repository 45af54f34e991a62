"""Where the ops system lives, read from the installation settings."""
from __future__ import annotations

from merxly import config

OPS_URL_ENV = "MERXLY_OPS_URL"
OPS_URL_KEY = "ops_url"


def get_ops_system_url() -> str:
    """The ops system base URL: ``$MERXLY_OPS_URL``, else ``"ops_url"`` of the settings file."""
    value = config.get_setting(OPS_URL_ENV, OPS_URL_KEY)
    if value is None or value == "":
        raise RuntimeError(
            f"the ops system URL is not configured: set {OPS_URL_ENV} "
            f"or {OPS_URL_KEY!r} in {config.config_file()}"
        )
    if not isinstance(value, str):
        raise RuntimeError(f"setting {OPS_URL_KEY!r} must be a text")
    return value
