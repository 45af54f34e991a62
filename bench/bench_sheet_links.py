"""Picking the record of an ASIN report lookup: the native ``_select_record``
over 10,000 records with the match last, and ``_extract_report_url`` of a
nested record, against the same functions in plain Python."""
from __future__ import annotations

import timeit

import merxly.asin_data.services.sheet_links as native


def _select_record(data, *, asin: str, site: str):
    if isinstance(data, dict):
        for key in ("record", "report", "file", "latest"):
            if isinstance(data.get(key), dict):
                return data.get(key)
        for key in ("items", "records", "list", "rows", "data"):
            if isinstance(data.get(key), list):
                return _select_record(data.get(key), asin=asin, site=site)
        return data
    if not isinstance(data, list):
        return data
    fallback = data[0] if data else None
    for item in data:
        if not isinstance(item, dict):
            continue
        item_asin = str(item.get("asin") or item.get("ASIN") or "").strip().upper()
        item_site = str(item.get("site") or item.get("country") or item.get("站点")
                        or item.get("国家") or "").strip().upper()
        if (not item_asin or item_asin == asin) and (not item_site or item_site == site):
            return item
    return fallback


def _extract_report_url(record) -> str | None:
    if not isinstance(record, dict):
        return None
    for key in ("file_url", "fileUrl", "url", "download_url", "downloadUrl",
                "report_url", "reportUrl", "aliyun_url", "aliyunUrl"):
        value = record.get(key)
        if isinstance(value, str) and value.strip():
            return value.strip()
    for key in ("file", "report", "data"):
        if url := _extract_report_url(record.get(key)):
            return url
    return None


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
