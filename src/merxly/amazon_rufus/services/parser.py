"""Rufus answers read from the streamed event text."""
from __future__ import annotations

import json
import re

from merxly.amazon_rufus.domain.models import AnswerData


class RufusParserService:
    """Reads one streamed Rufus answer (``text/event-stream``) into an ``AnswerData``."""

    def parse(self, raw_text: str) -> AnswerData:
        """Joins the text of every ``data:`` event; the last conversation id seen wins.

        Events are JSON objects with optional ``text`` and ``threadId`` (or
        ``thread_id``) keys; data that is no JSON object counts as plain text.
        """
        parts: list[str] = []
        thread_id = None
        for data in _events(raw_text):
            try:
                event = json.loads(data)
            except ValueError:
                event = None
            if not isinstance(event, dict):
                parts.append(data)
                continue
            text = event.get("text")
            if isinstance(text, str):
                parts.append(text)
            tid = event.get("threadId") or event.get("thread_id")
            if isinstance(tid, str) and tid:
                thread_id = tid
        return AnswerData(text="".join(parts), thread_id=thread_id, raw=raw_text)


def _events(raw_text: str):
    """The data of each event: its ``data:`` lines joined by newlines."""
    lines: list[str] = []
    # Only CR, LF and CRLF end lines in an event stream (str.splitlines would
    # also split at U+2028 and friends inside the answer text).
    for line in re.split(r"\r\n|\r|\n", raw_text):
        if not line:
            if lines:
                yield "\n".join(lines)
                lines = []
            continue
        if line.startswith("data:"):
            value = line[5:]
            lines.append(value[1:] if value.startswith(" ") else value)
    if lines:
        yield "\n".join(lines)
