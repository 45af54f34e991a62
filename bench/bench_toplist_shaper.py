"""Shaping a Keepa Best Sellers object into summary and ASIN rows, native
against the same algorithm written plainly in Python: a 10,000-ASIN object,
a small one, and objects with many keys of their own."""
from __future__ import annotations

import pathlib
import shutil
import sys
import tempfile
import timeit

import bench_call
import merxly.keepa.toplist_shaper as native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for tests.support
from tests.support import twins  # noqa: E402
from tests.support.twins import _parse_int, format_best_sellers_export  # noqa: E402


def best_sellers(n: int, *, last_update=True) -> dict:
    obj = {"domainId": 1, "categoryId": 172282, "asinList": [f"B0{i:08d}" for i in range(n)],
           "categoryName": "Electronics"}
    if last_update:
        obj["lastUpdate"] = 7_000_000
    return obj


def wide(n: int) -> dict:
    """A small object with ``n`` more keys of its own."""
    obj = best_sellers(5)
    obj.update((f"key{i}", i) for i in range(n))
    return obj


def best_of(fn, arg, number, repeat=9):
    """Per-call seconds of native and Python, timed in alternation so that
    both see the same machine load."""
    native_times, python_times = [], []
    # Statements, not lambdas: a lambda's own call would be timed with each.
    native_ns = {"f": native.format_best_sellers_export, "arg": arg}
    python_ns = {"f": fn, "arg": arg}
    for _ in range(repeat):
        native_times.append(timeit.timeit("f(arg)", globals=native_ns, number=number))
        python_times.append(timeit.timeit("f(arg)", globals=python_ns, number=number))
    return min(native_times) / number, min(python_times) / number


def floor_line(obj: dict) -> None:
    """The same result made with the least object work (bench/keepa_floor.cpp:
    the same dicts, lists, record and converter calls, nothing else), against
    which native and Python are both set: Python over it is the most any
    version of the module could reach on this object."""
    if shutil.which("g++") is None:
        print("format_best_sellers_export floor: skipped (no g++)")
        return
    with tempfile.TemporaryDirectory(prefix="bench-keepa-floor-") as tmp:
        floor = bench_call.build(pathlib.Path(tmp), "keepa_floor.cpp", "_keepa_floor").floor
    time = sys.modules["merxly.keepa.time"]
    args = (obj, native.FormattedBestSellersExport, time.keepa_minutes_to_unix_seconds,
            time.keepa_minutes_to_unix_milliseconds, time.keepa_minutes_to_utc_iso)
    assert floor(*args).to_dict() == native.format_best_sellers_export(obj).to_dict()
    ns = {"floor": floor, "args": args, "native": native.format_best_sellers_export,
          "python": format_best_sellers_export, "obj": obj}
    times = {"floor(*args)": [], "native(obj)": [], "python(obj)": []}
    for _ in range(9):
        for stmt, seen in times.items():
            seen.append(timeit.timeit(stmt, globals=ns, number=20_000) / 20_000)
    f, n, p = (min(seen) for seen in times.values())
    print(f"format_best_sellers_export, {'5 ASINs, least work':23} floor  {f * 1e6:9.2f} us  native {n * 1e6:6.2f} us  "
          f"python/floor {p / f:.2f}x  native/floor {n / f:.2f}")


def main() -> None:
    big = best_sellers(10_000)
    assert native.format_best_sellers_export(big).to_dict() == format_best_sellers_export(big).to_dict()
    cases = (("10,000 ASINs", big, 20),
             ("5 ASINs", best_sellers(5), 20_000),
             # The three time conversions are Python in both versions; without
             # a last-update time the shaping alone is compared.
             ("5 ASINs, no lastUpdate", best_sellers(5, last_update=False), 20_000))
    targets = {"10,000 ASINs": " (target >= 3x)", "5 ASINs": " (target >= 3x)"}
    for label, obj, number in cases:
        n, p = best_of(format_best_sellers_export, obj, number)
        print(f"format_best_sellers_export, {label:23} native {n * 1e6:9.2f} us  python {p * 1e6:9.2f} us"
              f"  python/native {p / n:.2f}x{targets.get(label, '')}")

    # The three conversions of lastUpdate are Python functions of merxly.keepa.time
    # (about 1.5 us of the native call); rebound to a trivial builtin in both
    # versions, what is left is the shaping with the time fields.
    converters = ("keepa_minutes_to_unix_seconds", "keepa_minutes_to_unix_milliseconds", "keepa_minutes_to_utc_iso")
    saved = [(mod, name, getattr(mod, name)) for mod in (native, twins) for name in converters]
    for mod, name, _ in saved:
        setattr(mod, name, int)
    try:
        n, p = best_of(format_best_sellers_export, best_sellers(5), 20_000)
    finally:
        for mod, name, fn in saved:
            setattr(mod, name, fn)
    print(f"format_best_sellers_export, {'5 ASINs, converters int':23} native {n * 1e6:9.2f} us  python {p * 1e6:9.2f} us"
          f"  python/native {p / n:.2f}x")
    floor_line(best_sellers(5))

    values = [1, 7_000_000, 2.5, "42", " 3.9 ", "", "n/a", None, True, float("nan"), "1e3", [1]]
    assert [native._parse_int(v) for v in values] == [_parse_int(v) for v in values]
    native_times, python_times = [], []
    for _ in range(7):
        native_times.append(timeit.timeit(lambda: [native._parse_int(v) for v in values], number=20_000))
        python_times.append(timeit.timeit(lambda: [_parse_int(v) for v in values], number=20_000))
    n, p = min(native_times) / 20_000 / len(values), min(python_times) / 20_000 / len(values)
    print(f"{'_parse_int, 12 kinds of value':50} native {n * 1e6:9.3f} us  python {p * 1e6:9.3f} us"
          f"  python/native {p / n:.2f}x (target >= 3x)")

    # The summary row is a copy of the object: its cost grows with the number
    # of keys as dict(object) does (sizes that both fit in the caches).
    (native_small, python_small), (native_large, python_large) = (
        best_of(format_best_sellers_export, wide(10_000), 100), best_of(format_best_sellers_export, wide(100_000), 10))
    print(f"format_best_sellers_export, {'10^4 -> 10^5 keys':23} native growth x{native_large / native_small:.1f}"
          f"  python growth x{python_large / python_small:.1f}  (target about x10)")
    n, p = best_of(format_best_sellers_export, wide(1_000_000), 1, repeat=15)
    print(f"format_best_sellers_export, {'10^6 keys':23} native {n * 1e3:9.2f} ms  python {p * 1e3:9.2f} ms"
          f"  python/native {p / n:.2f}x (target at least 1.00x)")


if __name__ == "__main__":
    main()
