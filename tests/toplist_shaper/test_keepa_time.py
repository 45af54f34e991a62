import math

import pytest

from merxly.keepa.time import (keepa_minutes_to_unix_milliseconds, keepa_minutes_to_unix_seconds,
                               keepa_minutes_to_utc_iso)

CONVERTERS = (keepa_minutes_to_unix_seconds, keepa_minutes_to_unix_milliseconds, keepa_minutes_to_utc_iso)


@pytest.mark.parametrize("value, seconds, iso", [
    (0, 1_293_840_000, "2011-01-01T00:00:00Z"),
    (1, 1_293_840_060, "2011-01-01T00:01:00Z"),
    (6_000_000, 1_653_840_000, "2022-05-29T16:00:00Z"),
    (" 6000000\n", 1_653_840_000, "2022-05-29T16:00:00Z"),
    ("1e3", 1_293_900_000, "2011-01-01T16:40:00Z"),
    (1.5, 1_293_840_090, "2011-01-01T00:01:30Z"),
    ("0.25", 1_293_840_015, "2011-01-01T00:00:15Z"),
    (-5, 1_293_839_700, "2010-12-31T23:55:00Z"),
    (type("Minutes", (int,), {})(2), 1_293_840_120, "2011-01-01T00:02:00Z"),
])
def test_conversions(value, seconds, iso):
    got = [f(value) for f in CONVERTERS]
    assert got == [seconds, seconds * 1000, iso]
    assert type(got[0]) is int and type(got[1]) is int


@pytest.mark.parametrize("value", ["inf", "-Infinity", "nan", math.inf, math.nan, 1.7e308, "1e400"])
def test_non_finite_or_overflowing_times_give_none(value):
    assert [f(value) for f in CONVERTERS] == [None, None, None]


def test_times_beyond_the_calendar_keep_their_unix_values():
    huge = 10**30
    assert keepa_minutes_to_unix_seconds(huge) == (huge + 21_564_000) * 60
    assert keepa_minutes_to_utc_iso(huge) is None
    assert keepa_minutes_to_utc_iso(-10**12) is None


@pytest.mark.parametrize("value, error", [(True, TypeError), (None, TypeError), (b"5", TypeError),
                                          ([5], TypeError), ("", ValueError), ("five", ValueError)])
def test_unusable_values_raise(value, error):
    for f in CONVERTERS:
        with pytest.raises(error):
            f(value)
