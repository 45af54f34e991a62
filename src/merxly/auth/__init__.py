"""Authentication against the ops system (Orrery).

Credentials are installation settings read through :mod:`merxly.config`
at the moment they are needed; nothing here has a built-in value.  For an
alias such as ``"ops"`` the settings are:

* token: environment ``MERXLY_OPS_TOKEN`` or key ``"ops_token"`` of the
  settings file;
* session id: environment ``MERXLY_OPS_SESSION_ID`` or key
  ``"ops_session_id"``.

``OPS_URL`` is the ops system base URL taken from ``MERXLY_OPS_URL`` when
the module is imported (environment only, so importing reads no file); it
is the empty text when that variable is unset, and the ops clients then read
the settings file when they are made.
:func:`merxly.auth.config.get_ops_system_url` gives the URL from either place.
"""
from __future__ import annotations

import os
from typing import Any

# Aliased: importing the submodule merxly.auth.config rebinds the name `config` here.
from merxly import config as _config

OPS_URL_ENV = "MERXLY_OPS_URL"
OPS_URL: str = os.environ.get(OPS_URL_ENV, "")

TOKEN_COOKIE = "orreryUserToken"


class AuthError(RuntimeError):
    """A credential that the request needs is not configured or not known."""


def _alias_setting(alias: str, what: str) -> tuple[str, str]:
    if not isinstance(alias, str) or not alias or not alias.replace("_", "").isalnum():
        raise AuthError(f"invalid credential alias: {alias!r}")
    return f"MERXLY_{alias.upper()}_{what.upper()}", f"{alias.lower()}_{what.lower()}"


def _required(alias: str, what: str) -> str:
    env_name, key = _alias_setting(alias, what)
    return _config.require_text_setting(env_name, key, f"the {what.replace('_', ' ')} of {alias!r}", AuthError)


class AuthClient:
    """Supplies the stored credentials of the ops system for an alias."""

    def get_session(self, alias: str) -> str:
        """The stored session id of ``alias``."""
        return _required(alias, "session_id")

    def get_token_by_session(self, session_id: Any, alias: str) -> str:
        """The bearer token that belongs to ``session_id`` under ``alias``.

        Only the configured session of the alias is known here.
        """
        if not isinstance(session_id, str) or not session_id:
            raise AuthError("session id must be a non-empty text")
        if session_id != _required(alias, "session_id"):
            raise AuthError(f"unknown session for {alias!r}")
        return _required(alias, "token")

    def build_request_auth(self, alias: str) -> tuple[dict[str, str], dict[str, str]]:
        """Fresh ``(headers, cookies)`` that authenticate a request as ``alias``.

        The ``orreryUserToken`` cookie carries the ops session id (as the
        session-authenticated requests send it), so it is sent only when a
        session id is configured; the token goes in the bearer header alone.
        """
        token = _required(alias, "token")
        env_name, key = _alias_setting(alias, "session_id")
        session_id = _config.get_setting(env_name, key)
        cookies = {TOKEN_COOKIE: session_id} if isinstance(session_id, str) and session_id else {}
        return {"Authorization": f"Bearer {token}"}, cookies


__all__ = ["AuthClient", "AuthError", "OPS_URL", "OPS_URL_ENV", "TOKEN_COOKIE"]
