"""Cost of one call into a native function, against a bare C function.

The native side is a module function with one positional argument and a
trivial body (`_extract_report_url(None)` answers None at its first test);
the floor is a METH_FASTCALL builtin doing as little (`math.gcd(0)` hands its
one int back). Both go through the same vectorcall from the same loop; the
ratio is what the function type (recursion count, binding, conversions,
result check) adds. A keyword call and a plain Python function are shown
for scale.
"""
from __future__ import annotations

import math
import timeit

from merxly.asin_data.services import sheet_links


def python_function(record):
    if not isinstance(record, dict):
        return None


def per_call(stmt, namespace, number=1_000_000, repeat=7):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=repeat)) / number


def main() -> None:
    ns = {"native": sheet_links._extract_report_url, "gcd": math.gcd, "py": python_function}
    floor = per_call("gcd(0)", ns)
    cases = [
        ("native f(x)", "native(None)"),
        ("native f(record=x)", "native(record=None)"),
        ("python f(x)", "py(None)"),
    ]
    print(f"{'bare METH_FASTCALL gcd(0)':40} {floor * 1e9:7.1f} ns")
    for label, stmt in cases:
        t = per_call(stmt, ns)
        print(f"{label:40} {t * 1e9:7.1f} ns  ratio to the bare C call {t / floor:.2f}")


if __name__ == "__main__":
    main()
