"""Keepa time conversion.

Keepa stores times as whole minutes since 2011-01-01 00:00 UTC ("Keepa
minutes"). Values may come as ints, floats or numeric texts.
"""
from __future__ import annotations

import math
from datetime import date

# 2011-01-01T00:00:00Z in Unix minutes.
KEEPA_EPOCH_MINUTES = 21_564_000

# Day numbers count from 1970-01-01; dates come from the proleptic Gregorian
# ordinal, which spans exactly the years datetime can hold (1 to 9999).
_UNIX_EPOCH_ORDINAL = date(1970, 1, 1).toordinal()
_fromordinal = date.fromordinal
_TWO_DIGITS = [f"{i:02d}" for i in range(60)]
_CLOCK = [f"{hour:02d}:{minute:02d}" for hour in range(24) for minute in range(60)]  # by minute of the day

__all__ = ["keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_unix_seconds", "keepa_minutes_to_utc_iso"]


def _minutes(value: int | float | str) -> int | float:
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
    minutes = value if type(value) is int or type(value) is float else _minutes(value)
    scaled = (minutes + KEEPA_EPOCH_MINUTES) * units_per_minute
    if type(scaled) is int:
        return scaled
    # A finite float can still overflow once scaled.
    return round(scaled) if math.isfinite(scaled) else None


# Plain ints, the usual case, skip the general reading entirely.

def keepa_minutes_to_unix_seconds(value: int | float | str) -> int | None:
    """Unix seconds of a Keepa time; None when it is not a finite number."""
    if type(value) is int:
        return (value + KEEPA_EPOCH_MINUTES) * 60
    return _unix(value, 60)


def keepa_minutes_to_unix_milliseconds(value: int | float | str) -> int | None:
    """Unix milliseconds of a Keepa time; None when it is not a finite number."""
    if type(value) is int:
        return (value + KEEPA_EPOCH_MINUTES) * 60_000
    return _unix(value, 60_000)


def keepa_minutes_to_utc_iso(value: int | float | str) -> str | None:
    """ISO 8601 UTC text of a Keepa time ("2011-01-01T00:00:00Z"); None when
    it is not a finite number or lies outside the years datetime can hold."""
    if type(value) is int:
        days, minute = divmod(value + KEEPA_EPOCH_MINUTES, 1440)
        second = 0
    else:
        seconds = _unix(value, 60)
        if seconds is None:
            return None
        days, second = divmod(seconds, 86400)
        minute, second = divmod(second, 60)
    try:
        day = _fromordinal(_UNIX_EPOCH_ORDINAL + days)
    except (ValueError, OverflowError):
        return None
    # Built from parts: datetime arithmetic and isoformat() cost several times more.
    year = day.year
    if year < 1000:
        year = f"{year:04d}"
    return f"{year}-{_TWO_DIGITS[day.month]}-{_TWO_DIGITS[day.day]}T{_CLOCK[minute]}:{_TWO_DIGITS[second]}Z"
