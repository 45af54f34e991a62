"""A short tour of merxly's native modules on the bundled data in examples/data.

Run it with `make demo`; it needs no network. The marketplace with its Rufus
assistant, the ops system, the skills marketplace and the Seller Sprite MCP
server are played by small servers on loopback (examples/standins.py), and the
product page is opened in a headless Chromium (Debian's `chromium`).
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import pathlib
import tempfile

import standins

DATA = standins.DATA


def section(title: str) -> None:
    print()
    print(f"== {title}")


def rufus(marketplace_url: str) -> None:
    section("Rufus seed request, captured in headless Chromium (merxly.amazon_rufus.services.browser)")
    from merxly.amazon_rufus.services import answer_fetch, browser

    # The tour starts and stops the browser itself; the capture only attaches to it.
    with standins.HeadlessChromium() as chromium:
        service = browser.BrowserAttachService()
        seed = service.capture_seed_request(asin="b0camp0001", country="us",
                                            page_url=marketplace_url + standins.PRODUCT_PATH,
                                            cdp_url=chromium.cdp_url, timeout_seconds=10)
        state = service.capture_storage_state(marketplace_url=marketplace_url + "/", cdp_url=chromium.cdp_url,
                                              timeout_seconds=10)
    print(f"product page   {seed.page_url}")
    print(f"seed request   POST {seed.request_url}")
    print(f"product        {seed.asin} on {seed.country}, Rufus tab {seed.tab_id}")
    print(f"body template  {seed.request_body}")
    # Header and cookie values are credentials on a real marketplace: names only.
    print(f"headers        {', '.join(seed.request_headers)}")
    cookies = state.get("cookies", [])
    print("cookies        " + ", ".join(c["name"] for c in cookies) + " (from the storage state)")

    section("Rufus answers, the seed request replayed without the browser (merxly.amazon_rufus.services.answer_fetch)")
    questions = list(standins.Marketplace.answers)
    answers = answer_fetch.HeadlessRufusClient().query(
        streaming_url=seed.request_url, seed=seed, questions=questions,
        cookie="; ".join(f"{c['name']}={c['value']}" for c in cookies),
        headers=seed.request_headers, payload_template=None, timeout_seconds=10)
    for question, answer, (_, sent_thread) in zip(questions, answers, standins.Marketplace.asked):
        print(f"Q: {question}" + (f"  (asked in {sent_thread})" if sent_thread else "  (new conversation)"))
        print(f"A: {answer.text}")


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


def seller_sprite_tools() -> None:
    section("Seller Sprite tools over MCP (merxly.seller_sprite.tool_bridge)")
    from merxly.seller_sprite import tool_bridge

    bridge = tool_bridge.SellerSpriteToolBridge()
    scenarios = bridge.scenarios()["scenarios"]
    print("scenarios:", ", ".join(f"{s['id']} ({s['title']})" for s in scenarios))
    quota = bridge.quota_status()
    print(f"quota: {quota['used']} of {quota['limit']} used")
    job = bridge.run(scenario="keyword_mining", site="US", period="30d", params={"keyword": "camping lantern"},
                     page_size=50, export_format="xlsx", output_dir=None, job_id=None)
    print(f"run keyword_mining on US: job {job['job_id']} {job['status']}")
    status = bridge.job_status(job["job_id"])
    print(f"job {status['job_id']}: {status['status']}, {status['rows']} rows")
    run_arguments = next(args for name, args in standins.SellerSpriteMcp.calls if name == "seller_sprite_run")
    print(f"the run tool got: {', '.join(run_arguments)}")
    print(f"({standins.SellerSpriteMcp.sessions} MCP sessions, one per call)")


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
    standins.OpsServices.accounts = {"platform": "amazon", "default_account": "店铺A", "accounts": [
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
    print("marketplace received:", standins.OpsServices.usage)


def main() -> None:
    servers = {name: standins.serve(handler) for name, handler in (
        ("ops", standins.OpsServices), ("marketplace", standins.Marketplace), ("mcp", standins.SellerSpriteMcp))}
    base_url = servers["ops"][1]
    # Settings of this tour only: its own settings file, services on loopback,
    # demo credentials and passphrase.
    os.environ.update({
        "MERXLY_CONFIG_FILE": str(DATA / "config.json"),
        "MERXLY_OPS_URL": base_url, "MERXLY_OPS_TOKEN": "demo-token", "MERXLY_OPS_SESSION_ID": "demo-session",
        "MERXLY_INTEGRATION_ACCOUNT_DEFAULT_KEY": "demo-passphrase",
        "MERXLY_SKILLS_MARKETPLACE_URL": base_url,
        "MERXLY_SELLER_SPRITE_MCP_URL": servers["mcp"][1] + standins.MCP_PATH,
    })
    try:
        with tempfile.TemporaryDirectory(prefix="merxly-demo-") as tmp:
            workdir = pathlib.Path(tmp)
            rufus(servers["marketplace"][1])
            shopify()
            keepa()
            google_trends(workdir)
            seller_sprite()
            seller_sprite_tools()
            ops_and_marketplace(workdir, base_url)
    finally:
        for server, _ in servers.values():
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    main()
