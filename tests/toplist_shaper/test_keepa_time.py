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


@pytest.mark.parametrize("value, iso", [
    (-1_057_157_280, "0001-01-01T00:00:00Z"),
    (-1_057_157_281, None),
    (-532_082_880, "0999-05-04T00:00:00Z"),
    (4_201_807_679, "9999-12-31T23:59:00Z"),
    (4_201_807_680, None),
    (4_201_807_679.99, "9999-12-31T23:59:59Z"),
    (-1_057_157_280.01, None),
    ("-1057157280", "0001-01-01T00:00:00Z"),
    (6_000_000.75, "2022-05-29T16:00:45Z"),
    (1439, "2011-01-01T23:59:00Z"),
    (-1, "2010-12-31T23:59:00Z"),
])
def test_utc_text_at_the_ends_of_the_calendar(value, iso):
    assert keepa_minutes_to_utc_iso(value) == iso


def test_utc_text_agrees_with_datetime_arithmetic():
    from datetime import datetime, timedelta

    from hypothesis import given, settings, strategies as st

    def reference(value):
        seconds = keepa_minutes_to_unix_seconds(value)
        try:
            return (datetime(1970, 1, 1) + timedelta(seconds=seconds)).isoformat() + "Z"
        except OverflowError:
            return None

    span = st.integers(-1_060_000_000, 4_210_000_000)
    values = st.one_of(span, span.map(str), st.floats(-1.06e9, 4.21e9), st.integers(-10**30, 10**30))

    @settings(max_examples=1000, deadline=None)
    @given(values)
    def check(value):
        assert keepa_minutes_to_utc_iso(value) == reference(value)

    check()
