"""Exceptions of the package's remote services."""
from __future__ import annotations

from typing import Any


class RemoteError(Exception):
    """A remote service refused a request or answered with something unusable.

    Subclasses set ``code``; the code of a raised error is that of its class.
    """

    code = "REMOTE_ERROR"

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def to_dict(self) -> dict[str, Any]:
        """The machine-readable view of the error."""
        return {"code": type(self).code, "message": self.message}
