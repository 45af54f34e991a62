"""A short tour of merxly's native modules on the bundled data in examples/data.

Run it with `make demo`; it needs no network and no browser: the ops system and
the skills marketplace are played by a small server on loopback.
"""
from __future__ import annotations

import base64
import hashlib
import http.server
import json
import os
import pathlib
import tempfile
import threading
import urllib.parse

DATA = pathlib.Path(__file__).parent / "data"


def section(title: str) -> None:
    print()
    print(f"== {title}")


def shopify() -> None:
    section("Shopify work-order operations (merxly.shopify.services.form_catalog)")
    # The template ids are settings, read from this tour's own settings file.
    from merxly.shopify.domain.exceptions import ShopifyParamsError
    from merxly.shopify.services import form_catalog

    for key, row in form_catalog.OPERATION_REGISTRY.items():
        print(f"{key:14} {row.form_ref:16} {row.image:28} template {row.template_id}")
    print("legacy view of price_update:", form_catalog.get_operation_config("price_update").to_legacy_dict())
    for operation in ("set_draft", "refund"):
        try:
            form_catalog.get_operation_config(operation)
        except ShopifyParamsError as exc:
            print(f"{operation}: refused: {exc}")


def keepa() -> None:
    section("Keepa best sellers (merxly.keepa.toplist_shaper)")
    from merxly.keepa import toplist_shaper

    best_sellers = json.loads((DATA / "keepa_best_sellers.json").read_text(encoding="utf-8"))
    export = toplist_shaper.format_best_sellers_export(best_sellers, site="US")
    (summary,) = export.list_rows
    for key in ("domain", "amazonHost", "categoryUrl", "asinCount", "lastUpdateUtc"):
        print(f"{key:14} {summary[key]}")
    for row in export.asin_rows[:3]:
        print(f"  #{row['bestSellerRank']} {row['asin']}")


def google_trends(workdir: pathlib.Path) -> None:
    section("Google Trends workbook (merxly.google_trends.export.xlsx)")
    import openpyxl

    from merxly.google_trends.export import xlsx

    raw = json.loads((DATA / "trends_interest.json").read_text(encoding="utf-8"))
    rows = [{"date": r["date"], "isPartial": False, **r["values"]} for r in raw]
    result = xlsx.export_rows_to_xlsx(rows=rows, output_path=workdir / "trends.xlsx",
                                      scenario="interest-over-time", geo="US",
                                      params={"keywords": list(raw[0]["values"])})
    print(f"wrote {result.filename} ({result.url})")
    sheet = openpyxl.load_workbook(result.path).active
    print(f"sheet {sheet.title!r}")
    for values in sheet.iter_rows(max_row=3, values_only=True):
        print("  ", values)


def seller_sprite() -> None:
    section("Seller Sprite field titles (merxly.seller_sprite.export.column_glossary)")
    from merxly.seller_sprite.export import column_glossary

    glossary = column_glossary.load_column_glossary(DATA / "seller_sprite_reference")
    for field in ("asin", "keyword", "growthRate", "monopolyClickRate"):
        print(f"{field:18} {glossary.get(field)}")
    print(f"({len(glossary)} titles; a built-in title wins over the reference tables)")


class _Services(http.server.BaseHTTPRequestHandler):
    """The ops system and the skills marketplace, played on loopback."""
    protocol_version = "HTTP/1.1"
    accounts: dict = {}
    usage: list = []

    def log_message(self, *args):
        pass

    def _answer(self, body) -> None:
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/api/v1/linked-logins":
            self._answer({"code": 0, "data": self.accounts})
        elif url.path == "/dataMetrics/v1/asin-sheet-links":
            self._answer({"code": 0, "data": [
                {"asin": query["asin"], "site": query["site"],
                 "fileUrl": f"https://files.example/{query['site']}/{query['asin']}.xlsx"}]})
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        _Services.usage.extend(json.loads(body)["records"])
        self._answer({"ok": True})


def _encrypt(text: str, passphrase: str) -> str:
    # How the ops system stores the fields: Base64 of IV + AES-256-CBC ciphertext.
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode("utf-8")) + padder.finalize()
    key = hashlib.sha256(passphrase.encode("utf-8")).digest()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + enc.update(data) + enc.finalize()).decode()


def ops_and_marketplace(workdir: pathlib.Path, base_url: str) -> None:
    section("Ops integration accounts (merxly.shared.linked_logins)")
    from merxly.shared import linked_logins

    passphrase = os.environ["MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY"]
    _Services.accounts = {"platform": "amazon", "default_account": "店铺A", "accounts": [
        {"name": "店铺A", "username": _encrypt("seller-a@example.com", passphrase),
         "password": _encrypt("demo-password-a", passphrase)},
        {"name": "店铺B", "username": _encrypt("seller-b@example.com", passphrase),
         "password": _encrypt("demo-password-b", passphrase)}]}
    bundle = linked_logins.IntegrationAccountClient().get_accounts("amazon")
    print(f"platform {bundle.platform}, default {bundle.default_account}")
    for account in bundle.accounts:
        print(f"  {account.name}: {account.username} (password decrypted, {len(account.password)} characters)")

    section("ASIN report file (merxly.asin_data.services.sheet_links)")
    from merxly.asin_data.services import sheet_links

    report = sheet_links.AsinReportFileClient(ops_url=base_url).fetch(asin="b0chx1w1xy", site="us")
    print(f"{report.asin} on {report.site}: {report.url}")

    section("Skill call reporting (merxly.skills.marketplace.call_tally)")
    from merxly.skills.marketplace import call_tally

    call_tally._CLIENT_ID_FILE = workdir / ".merxly" / "client_id"  # keep the real home untouched
    print("client id:", call_tally._get_client_id(), "(saved, reused:", call_tally._get_client_id() + ")")
    call_tally.get_reporter().record("demo-user@trend-scout")
    print("marketplace received:", _Services.usage)


def main() -> None:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Services)
    server.daemon_threads = True
    base_url = f"http://127.0.0.1:{server.server_address[1]}"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Settings of this tour only: its own settings file, services on loopback,
    # demo credentials and passphrase.
    os.environ.update({
        "MERXLY_CONFIG_FILE": str(DATA / "config.json"),
        "MERXLY_OPS_URL": base_url, "MERXLY_OPS_TOKEN": "demo-token", "MERXLY_OPS_SESSION_ID": "demo-session",
        "MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY": "demo-passphrase",
        "MERXLY_SKILLS_MARKETPLACE_URL": base_url,
    })
    with tempfile.TemporaryDirectory(prefix="merxly-demo-") as tmp:
        workdir = pathlib.Path(tmp)
        shopify()
        keepa()
        google_trends(workdir)
        seller_sprite()
        ops_and_marketplace(workdir, base_url)
    server.shutdown()


if __name__ == "__main__":
    main()
