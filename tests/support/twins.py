"""Plain-Python twins of native module functions.

Each function here is the algorithm of the native function of the same name
written plainly in Python, the way the module would read without its native
core. The tests hold the native functions to these (on arbitrary and hostile
inputs) and the benchmarks time the native functions against them, so they
stay plain: no caching, no shortcuts the native code does not take either.
"""
from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Any

import merxly.keepa.toplist_shaper as _toplist_shaper
from merxly.keepa.time import (keepa_minutes_to_unix_milliseconds, keepa_minutes_to_unix_seconds,
                               keepa_minutes_to_utc_iso)

# ---- merxly.keepa.toplist_shaper --------------------------------------------------------------------

DOMAIN_INFO = dict(_toplist_shaper.DOMAIN_INFO)
SITE_DOMAIN = dict(_toplist_shaper.SITE_DOMAIN)


@dataclass
class FormattedBestSellersExport:
    list_rows: list[dict[str, Any]]
    asin_rows: list[dict[str, Any]]

    def extra_sheets(self) -> dict[str, list[dict[str, Any]]]:
        if not self.list_rows:
            return {}
        return {"best_sellers_list": self.list_rows}

    def to_dict(self) -> dict[str, Any]:
        return {"best_sellers_list": self.list_rows, "best_seller_asins": self.asin_rows}


def format_best_sellers_export(best_sellers: Any, *, site: str = "US", domain_id: Any = None,
                               category_id: Any = None) -> FormattedBestSellersExport | None:
    if not isinstance(best_sellers, dict):
        return None
    list_row = format_best_sellers_object(best_sellers, site=site, domain_id=domain_id, category_id=category_id)
    asin_rows = _asin_rows(best_sellers, list_row)
    return FormattedBestSellersExport(list_rows=[list_row], asin_rows=asin_rows)


def format_best_sellers_object(best_sellers: dict[str, Any], *, site: str = "US", domain_id: Any = None,
                               category_id: Any = None) -> dict[str, Any]:
    row = dict(best_sellers)
    resolved = (_parse_int(best_sellers.get("domainId")) or _parse_int(domain_id)
                or SITE_DOMAIN.get(site.upper(), 1))
    domain, host = DOMAIN_INFO[resolved] if resolved in DOMAIN_INFO else (site.upper(), DOMAIN_INFO[1][1])
    category = best_sellers.get("categoryId") or category_id
    asin_list = best_sellers.get("asinList")
    row["rowSource"] = "bestSellersList"
    row["domainId"] = resolved
    row["domain"] = domain
    row["amazonHost"] = host
    if category is not None:
        row["categoryId"] = str(category)
        row["categoryUrl"] = f"https://{host}/b?node={category}"
    if isinstance(asin_list, list):
        row["asinCount"] = len(asin_list)
        row["asinListJoined"] = ", ".join(str(asin) for asin in asin_list)
    _add_keepa_time_fields(row, "lastUpdate")
    row["bestSellersListRaw"] = best_sellers
    return row


def _asin_rows(best_sellers: dict[str, Any], list_row: dict[str, Any]) -> list[dict[str, Any]]:
    asin_list = best_sellers.get("asinList")
    if not isinstance(asin_list, list):
        return []
    rows = []
    for rank, asin in enumerate(asin_list, start=1):
        rows.append({
            "domainId": list_row.get("domainId"),
            "domain": list_row.get("domain"),
            "amazonHost": list_row.get("amazonHost"),
            "categoryId": list_row.get("categoryId"),
            "categoryUrl": list_row.get("categoryUrl"),
            "lastUpdate": list_row.get("lastUpdate"),
            "lastUpdateUtc": list_row.get("lastUpdateUtc"),
            "asinCount": list_row.get("asinCount"),
            "bestSellerRank": rank,
            "asin": str(asin),
            "rowSource": "bestSellersList",
        })
    return rows


def _add_keepa_time_fields(row: dict[str, Any], field: str) -> None:
    value = row.get(field)
    if not _is_valid_keepa_time(value):
        return
    row[f"{field}UnixSeconds"] = keepa_minutes_to_unix_seconds(value)
    row[f"{field}UnixMilliseconds"] = keepa_minutes_to_unix_milliseconds(value)
    row[f"{field}Utc"] = keepa_minutes_to_utc_iso(value)


def _is_valid_keepa_time(value: Any) -> bool:
    number = _parse_number(value)
    return number is not None and number > 0


def _parse_number(value: Any) -> float | None:
    if value is None or isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str):
        if not value.strip():
            return None
        try:
            return float(value)
        except ValueError:
            return None
    return None


def _parse_int(value: Any) -> int | None:
    number = _parse_number(value)
    if number is None or not math.isfinite(number):
        return None
    return int(number)


# ---- merxly.asin_data.services.sheet_links ----------------------------------------------------------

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


# Self-contained (it names only itself): a test runs its source on its own in
# another interpreter.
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


# ---- merxly.seller_sprite.export.column_glossary ----------------------------------------------------
# The re functions are looked up at each call, as the module does: tests rebind them.

def _parse_markdown_row(line: str) -> tuple[str, str] | None:
    if not line.startswith("|") or "---" in line:
        return None
    parts = [p.strip().strip("`") for p in line.strip().strip("|").split("|")]
    if len(parts) < 2 or parts[0] in {"字段", "参数", "Field"}:
        return None
    field = parts[0]
    desc = _clean_desc(parts[-1] if len(parts) >= 3 else parts[1])
    if not field or not desc:
        return None
    return field, desc


def _clean_desc(value: str) -> str:
    return re.sub(r"\s+", " ", value).strip()[:40]


def _split_field_names(value: str) -> list[str]:
    normalized = value.replace("items[].", "").replace("badge.{", "").replace("}", "")
    names = []
    for piece in re.split(r"[/,]", normalized):
        piece = piece.strip()
        if _is_field_name(piece):
            names.append(piece)
    return names


def _is_field_name(value: str) -> bool:
    return re.fullmatch(r"[A-Za-z][A-Za-z0-9_.]*", value) is not None


# ---- merxly.amazon_rufus.services.answer_fetch ------------------------------------------------------

def _build_headers(self, base_headers: dict, cookie: str) -> dict:
    """HeadlessRufusClient._build_headers; ``self`` is not used."""
    headers = {"accept": "*/*"}
    headers.update({str(k): str(v) for k, v in base_headers.items() if str(k).lower() != "cookie"})
    headers["Cookie"] = cookie
    if not any(k.lower() == "content-type" for k in headers):
        headers["content-type"] = "application/json"
    headers.pop("content-length", None)
    headers.pop("Content-Length", None)
    return headers
