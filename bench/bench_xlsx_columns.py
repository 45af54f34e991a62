"""Growth of the Trends column choice with the number of distinct keyword keys: ten times
the keys should cost about ten times the time (linear), not a hundred times."""
from __future__ import annotations

import time

import merxly.google_trends.export.xlsx as xl

SIZES = (10**4, 10**5)


def keyword_rows(keys):
    """One row a key, as a result with many keywords gives them: date and flag beside it."""
    return [{"date": "2024-01-01", "isPartial": False, f"kw{i}": i} for i in range(keys)]


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    timings = []
    for keys in SIZES:
        rows = keyword_rows(keys)
        seconds = best(lambda: xl._columns_for_scenario("interest-over-time", rows))
        timings.append(seconds)
        print(f"interest-over-time columns, {keys:>7} keyword keys  {seconds * 1e3:9.2f} ms")
    factor = SIZES[1] // SIZES[0]
    print(f"growth x{factor} keys: time x{timings[1] / timings[0]:.1f}  (target ~{factor})")


if __name__ == "__main__":
    main()
