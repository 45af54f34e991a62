"""Where a secret could leak from a failed call: the error and everything chained to it, and log lines."""

from __future__ import annotations

import traceback

__all__ = ["assert_not_shown", "shown_by"]


def shown_by(error: BaseException) -> str:
    """What ``error`` shows: ``traceback.format_exception`` of it, then, for it and every
    error reachable through ``__cause__`` and ``__context__`` (suppressed or not), its
    arguments and the text a codec error keeps in ``object``."""
    parts = ["".join(traceback.format_exception(type(error), error, error.__traceback__))]
    seen, stack = set(), [error]
    while stack:
        e = stack.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        parts += [type(e).__name__, repr(e.args), repr(getattr(e, "object", None))]
        stack += [e.__cause__, e.__context__]
    return "\n".join(parts)


def assert_not_shown(secrets, error: BaseException = None, caplog=None) -> None:
    """None of ``secrets`` (texts; each is also looked for as its repr's inner part, as
    ``b'…'`` reprs show it) in what ``error`` shows or in any captured log record."""
    texts = []
    if error is not None:
        texts.append(shown_by(error))
    if caplog is not None:
        texts += [r.getMessage() for r in caplog.records] + [caplog.text]
    everything = "\n".join(texts)
    for secret in secrets:
        for form in {secret, repr(secret)[1:-1], secret.strip()}:
            assert form not in everything, f"{form!r} is shown"
