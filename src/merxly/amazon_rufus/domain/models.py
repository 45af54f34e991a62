"""Records shared by the Rufus browser capture and the Rufus answer fetching."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional


@dataclass(frozen=True, kw_only=True)
class SeedRequestRecord:
    """One captured Rufus streaming request (the seed request)."""

    request_url: str
    request_headers: dict[str, str]
    request_body: str
    page_url: str
    tab_id: str
    asin: str
    country: str
    captured_at: int


@dataclass
class AnswerData:
    """One parsed Rufus answer."""

    text: str = ""
    thread_id: Optional[str] = None
    raw: Any = field(default=None, repr=False)
