"""The MCP request being served, as far as outgoing ops requests need it."""
from __future__ import annotations

import contextlib
import contextvars
from collections.abc import Iterator, Mapping

_request_headers: contextvars.ContextVar[dict[str, str] | None] = contextvars.ContextVar(
    "merxly_mcp_request_headers", default=None)


def get_mcp_request_headers() -> dict[str, str]:
    """A new dict of the headers of the MCP request being served; empty when there is none."""
    headers = _request_headers.get()
    return dict(headers) if headers else {}


def set_mcp_request_headers(headers: Mapping[str, str] | None) -> contextvars.Token:
    """Makes ``headers`` the current request's headers; returns the token for ``reset``."""
    return _request_headers.set(dict(headers) if headers else None)


def reset_mcp_request_headers(token: contextvars.Token) -> None:
    _request_headers.reset(token)


@contextlib.contextmanager
def mcp_request(headers: Mapping[str, str] | None) -> Iterator[None]:
    """``with mcp_request(headers):`` serves one MCP request with these headers."""
    token = set_mcp_request_headers(headers)
    try:
        yield
    finally:
        reset_mcp_request_headers(token)
