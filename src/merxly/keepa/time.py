"""Keepa time conversion.

Keepa stores times as whole minutes since 2011-01-01 00:00 UTC ("Keepa
minutes"). Values may come as ints, floats or numeric texts.
"""
from __future__ import annotations

import math
from datetime import datetime, timedelta

# 2011-01-01T00:00:00Z in Unix minutes.
KEEPA_EPOCH_MINUTES = 21_564_000

# Naive, read as UTC: cheaper than aware arithmetic, and the text says "Z" itself.
_UNIX_EPOCH = datetime(1970, 1, 1)

__all__ = ["keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_unix_seconds", "keepa_minutes_to_utc_iso"]


def _minutes(value: int | float | str) -> int | float:
    if type(value) is int:
        return value
    if isinstance(value, bool):
        raise TypeError("Keepa minutes must be a number, not bool")
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        text = value.strip()
        try:
            return int(text)
        except ValueError:
            return float(text)
    raise TypeError(f"Keepa minutes must be a number or numeric text, not {type(value).__name__}")


def _unix(value: int | float | str, units_per_minute: int) -> int | None:
    minutes = _minutes(value)
    if isinstance(minutes, int):
        return (minutes + KEEPA_EPOCH_MINUTES) * units_per_minute
    scaled = (minutes + KEEPA_EPOCH_MINUTES) * units_per_minute
    # A finite float can still overflow once scaled.
    return round(scaled) if math.isfinite(scaled) else None


def keepa_minutes_to_unix_seconds(value: int | float | str) -> int | None:
    """Unix seconds of a Keepa time; None when it is not a finite number."""
    return _unix(value, 60)


def keepa_minutes_to_unix_milliseconds(value: int | float | str) -> int | None:
    """Unix milliseconds of a Keepa time; None when it is not a finite number."""
    return _unix(value, 60_000)


def keepa_minutes_to_utc_iso(value: int | float | str) -> str | None:
    """ISO 8601 UTC text of a Keepa time ("2011-01-01T00:00:00Z"); None when
    it is not a finite number or lies outside the years datetime can hold."""
    seconds = _unix(value, 60)
    if seconds is None:
        return None
    try:
        moment = _UNIX_EPOCH + timedelta(0, seconds)
    except OverflowError:
        return None
    # Whole seconds: isoformat() shows no fraction.
    return moment.isoformat() + "Z"
