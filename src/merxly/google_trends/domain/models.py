"""Records of the Google Trends export."""
from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True, kw_only=True)
class GoogleTrendsExportResult:
    """A written workbook: its absolute path, its file name and its ``file`` URI."""

    path: str
    filename: str
    url: str
