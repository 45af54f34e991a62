"""`make demo` as a user runs it: the tour in a process of its own, on loopback."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.browser

SECTIONS = [
    "Rufus seed request, captured in headless Chromium (merxly.amazon_rufus.services.browser)",
    "Rufus answers, the seed request replayed without the browser (merxly.amazon_rufus.services.answer_fetch)",
    "Shopify work-order operations (merxly.shopify.services.form_catalog)",
    "Keepa best sellers (merxly.keepa.toplist_shaper)",
    "Google Trends workbook (merxly.google_trends.export.xlsx)",
    "Seller Sprite field titles (merxly.seller_sprite.export.column_glossary)",
    "Seller Sprite tools over MCP (merxly.seller_sprite.tool_bridge)",
    "Ops integration accounts (merxly.shared.linked_logins)",
    "ASIN report file (merxly.asin_data.services.sheet_links)",
    "Skill call reporting (merxly.skills.marketplace.call_tally)",
]

KEY_LINES = [
    r"seed request   POST http://127\.0\.0\.1:\d+/rufus/cl/streaming\?tabId=rufus-tab-1&lang=zh_CN",
    r"product        B0CAMP0001 on US, Rufus tab rufus-tab-1",
    r"headers        .*\bx-amz-rufus-csrf\b.*",
    r"cookies        session-id, ubid-main \(from the storage state\)",
    r"Q: 防水吗？  \(new conversation\)",
    r"A: 这款露营灯达到 IPX4 防水，雨中使用没有问题，但不宜浸入水中。",
    r"Q: 充满电能用多久？  \(asked in rufus-thread-1\)",
    r"A: 最低档约 12 小时，最高档约 4 小时；USB-C 充满约需 3 小时。",
    r"scenarios: keyword_mining \(关键词挖掘\), asin_reverse \(ASIN 反查关键词\), market_research \(选市场\)",
    r"run keyword_mining on US: job J-0001 queued",
    r"job J-0001: done, 120 rows",
    r"the run tool got: scenario, site, period, params, page_size, export_format, output_dir, job_id, session_id",
    r"B0CHX1W1XY on US: https://files\.example/US/B0CHX1W1XY\.xlsx",
]

# Demo credentials that only the loopback stand-ins may see.
SECRETS = ["demo-session-123", "demo-ubid-456", "demo-csrf-token", "demo-password-a", "demo-token"]


def processes_mentioning(text: str) -> list:
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and text.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


@pytest.fixture
def scratch():
    # Short, not under tmp_path: Chromium's singleton socket in it must fit a Unix socket path.
    with tempfile.TemporaryDirectory(prefix="mdt-", dir="/tmp") as path:
        yield pathlib.Path(path)


def test_the_tour_runs_offline_and_shows_every_module(tmp_path, scratch):
    home = tmp_path / "home"
    home.mkdir()
    # Its own home and temporary folder, to see that it leaves nothing behind in either.
    env = dict(os.environ, HOME=str(home), TMPDIR=str(scratch), PYTHONIOENCODING="utf-8")
    # Every warning shown (unclosed files and sockets too), but not -X dev: its asyncio
    # debug mode reports slow steps, which a sanitizer build has.
    done = subprocess.run([sys.executable, "-W", "default", str(ROOT / "examples" / "demo.py")], cwd=tmp_path,
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert [line[3:] for line in lines if line.startswith("== ")] == SECTIONS
    for pattern in KEY_LINES:
        assert any(re.fullmatch(pattern, line) for line in lines), pattern
    assert not [s for s in SECRETS if s in done.stdout]
    assert list(home.iterdir()) == []
    # Playwright's driver leaves an empty artifacts folder per session attached over CDP.
    left = [p for p in scratch.iterdir() if not (p.name.startswith("playwright-artifacts-") and not any(p.iterdir()))]
    assert left == []
    assert processes_mentioning(str(scratch)) == []  # the browser and its helpers are gone
