"""Picking the record of an ASIN report lookup: the native ``_select_record``
over 10,000 records with the match last, and ``_extract_report_url`` of a
nested record, against the same functions in plain Python."""
from __future__ import annotations

import pathlib
import sys
import timeit

import merxly.asin_data.services.sheet_links as native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the repository root, for tests.support
from tests.support.twins import _extract_report_url, _select_record  # noqa: E402


def compare(label, native_call, python_call, number):
    assert native_call() == python_call()
    native_times, python_times = [], []
    for _ in range(7):  # interleaved, so drift hits both sides alike
        native_times.append(timeit.timeit(native_call, number=number))
        python_times.append(timeit.timeit(python_call, number=number))
    n, p = min(native_times) / number, min(python_times) / number
    print(f"{label:45} native {n * 1e6:9.2f} us  python {p * 1e6:9.2f} us  python/native {p / n:.2f}x "
          f"(target >= 3x)")


def main() -> None:
    records = {"items": [{"asin": f" b0{i:08d} ", "country": "us", "file_url": f"https://x/{i}"}
                         for i in range(10_000)]}
    records["items"].append({"ASIN": "B0TARGET01", "站点": "DE", "url": "https://x/target"})
    find = dict(asin="B0TARGET01", site="DE")
    compare("_select_record, 10,000 records, match last", lambda: native._select_record(records, **find),
            lambda: _select_record(records, **find), 20)

    nested = {"fileUrl": "  ", "report": {"data": {"aliyunUrl": "  https://oss/report.xlsx \n"}}}
    compare("_extract_report_url, nested record", lambda: native._extract_report_url(nested),
            lambda: _extract_report_url(nested), 20_000)


if __name__ == "__main__":
    main()
