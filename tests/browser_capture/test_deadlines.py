"""Deadlines and wait slices, on the module's (replaced) clock."""

import pytest

from . import fakes


@pytest.mark.parametrize("ahead, expected", [
    (-5.0, 1), (0.0, 1), (0.0009, 1), (0.0021, 2), (1.2349, 1234), (1.9999, 1999), (30.0, 30000),
])
def test_remaining_milliseconds_are_truncated_and_at_least_one(service, clock, ahead, expected):
    assert service._remaining_ms(clock.now + ahead) == expected


def test_remaining_milliseconds_read_the_clock_at_each_call(service, clock):
    assert service._remaining_ms(1010) == 10000  # an integer deadline is seconds too
    clock.now += 4.5
    assert service._remaining_ms(1010) == 5500
    assert service._remaining_ms(True) == 1


@pytest.mark.parametrize("deadline, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                             ("10", TypeError), (None, TypeError)])
def test_remaining_milliseconds_of_a_deadline_that_is_no_finite_number(service, clock, deadline, error):
    with pytest.raises(error):
        service._remaining_ms(deadline)


@pytest.mark.parametrize("timeout_ms, waited", [(1000, 1000), (0, 1), (-20, 1), (2.7, 2), (-0.5, 1), (True, 1)])
def test_a_page_that_can_wait_is_asked_to(service, clock, timeout_ms, waited):
    context = fakes.Context(fakes.WaitingPage)
    page = context.new_page()
    assert service._wait_page_or_sleep(page, timeout_ms) is None
    assert context.log[-1] == ("wait", 0, waited) and type(context.log[-1][2]) is int
    assert clock.sleeps == []


class NotCallable:
    wait_for_timeout = 5


@pytest.mark.parametrize("page", [None, object(), NotCallable()])
@pytest.mark.parametrize("timeout_ms, seconds", [(1000, 1.0), (0, 0.001), (5, 0.005)])
def test_a_stand_in_that_cannot_wait_sleeps_instead(service, clock, page, timeout_ms, seconds):
    service._wait_page_or_sleep(page, timeout_ms)
    assert clock.sleeps == [seconds] and type(clock.sleeps[0]) is float


def test_wait_errors_and_text_milliseconds(service, clock):
    class Broken:
        def wait_for_timeout(self, ms):
            raise RuntimeError("closed")

    class BadLookup:
        @property
        def wait_for_timeout(self):
            raise KeyError("x")

    with pytest.raises(RuntimeError, match="closed"):
        service._wait_page_or_sleep(Broken(), 10)
    with pytest.raises(KeyError):
        service._wait_page_or_sleep(BadLookup(), 10)
    with pytest.raises(TypeError, match="timeout_ms"):
        service._wait_page_or_sleep(None, "10")
    assert clock.sleeps == []
