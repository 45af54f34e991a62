"""Package settings that the native modules read.

Settings come from the environment first, then from ``~/.merxly/config.json``;
nothing here has a built-in value.
"""
from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

CONFIG_FILE_ENV = "MERXLY_CONFIG_FILE"


def config_file() -> Path:
    """The settings file: $MERXLY_CONFIG_FILE, else ~/.merxly/config.json."""
    override = os.environ.get(CONFIG_FILE_ENV)
    if override:
        return Path(override)
    return Path.home() / ".merxly" / "config.json"


def load_settings() -> dict[str, Any]:
    """The settings file as a dict; a missing file is an empty one."""
    path = config_file()
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return {}
    data = json.loads(text)
    if not isinstance(data, dict):
        raise ValueError(f"{path}: the settings file must hold a JSON object")
    return data


def get_setting(env_name: str, key: str) -> Any:
    """A setting from the environment variable ``env_name``, else ``key`` of the settings file."""
    value = os.environ.get(env_name)
    if value is not None:
        return value
    return load_settings().get(key)


def require_text_setting(env_name: str, key: str, what: str, error: type = RuntimeError) -> str:
    """A text setting that must be there: ``error`` naming where to set it when it is missing
    or empty, and when it is not a text."""
    value = get_setting(env_name, key)
    if value is None or value == "":
        raise error(f"{what} is not configured: set {env_name} or {key!r} in {config_file()}")
    if not isinstance(value, str):
        raise error(f"setting {key!r} must be a text")
    return value


def get_shopify_template_id(operation: str) -> int:
    """The Orrery template id configured for a Shopify operation; 0 when none is.

    Read at every call from ``MERXLY_SHOPIFY_TEMPLATE_<OPERATION>`` (for example
    ``MERXLY_SHOPIFY_TEMPLATE_PRICE_UPDATE``) or from the ``shopify_template_ids``
    object of the settings file.
    """
    env_name = "MERXLY_SHOPIFY_TEMPLATE_" + operation.upper()
    value = os.environ.get(env_name)
    source = env_name
    if value is None:
        ids = load_settings().get("shopify_template_ids") or {}
        value = ids.get(operation) if isinstance(ids, dict) else None
        source = f"'shopify_template_ids.{operation}' in {config_file()}"
    if value is None or value == "":
        return 0
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str):
        try:
            return int(value)
        except ValueError:
            pass
    raise ValueError(f"{source}: a template id is a whole number, not {value!r}")


INTEGRATION_ACCOUNT_KEY_ENV = "MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY"
INTEGRATION_ACCOUNT_KEY_KEY = "integration_account_default_key"


def get_integration_account_default_key(*, read_file: bool = True) -> str:
    """The installation's default passphrase of the integration-account fields; "" when none is set.

    From ``MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY``, else (unless ``read_file`` is false, as when a
    module is loaded) the ``"integration_account_default_key"`` key of the settings file.
    """
    value = os.environ.get(INTEGRATION_ACCOUNT_KEY_ENV)
    if value is None and read_file:
        value = load_settings().get(INTEGRATION_ACCOUNT_KEY_KEY)
    if value is None:
        return ""
    if not isinstance(value, str):
        raise ValueError(f"setting {INTEGRATION_ACCOUNT_KEY_KEY!r} must be a text")
    return value


def require_integration_account_default_key() -> str:
    """As :func:`get_integration_account_default_key`, failing clearly when no passphrase is set."""
    value = get_integration_account_default_key()
    if not value:
        raise RuntimeError(
            "no passphrase for the integration-account fields: pass encrypt_key, set "
            f"INTEGRATION_ACCOUNT_ENCRYPT_KEY or {INTEGRATION_ACCOUNT_KEY_ENV}, "
            f"or {INTEGRATION_ACCOUNT_KEY_KEY!r} in {config_file()}")
    return value


SELLER_SPRITE_MCP_URL_ENV = "MERXLY_SELLER_SPRITE_MCP_URL"
SELLER_SPRITE_MCP_URL_KEY = "seller_sprite_mcp_url"


def get_seller_sprite_mcp_url() -> str:
    """The URL of the Seller Sprite MCP server (streamable HTTP endpoint).

    From ``MERXLY_SELLER_SPRITE_MCP_URL``, else the ``"seller_sprite_mcp_url"`` key of the
    settings file; fails clearly when neither is set.
    """
    return require_text_setting(SELLER_SPRITE_MCP_URL_ENV, SELLER_SPRITE_MCP_URL_KEY,
                                "the Seller Sprite MCP server URL")
