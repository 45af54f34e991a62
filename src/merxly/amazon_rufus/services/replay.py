"""Rufus question payloads built from a captured request body."""
from __future__ import annotations

import json
from typing import Any, Optional


class RufusReplayService:
    """Turns the seed request's body template into one payload per question."""

    def build_payload(
        self,
        template_text: str,
        question: str,
        thread_id: Optional[str],
        asin: str,
        *,
        origin_url: str,
    ) -> dict[str, Any]:
        """The template's JSON object with the question, conversation, product and origin set.

        A conversation id is sent only once Rufus has given one; without one the
        template's own ``threadId`` is dropped, so every query starts a new thread.
        """
        payload = json.loads(template_text) if template_text else {}
        if not isinstance(payload, dict):
            raise ValueError("Rufus 请求模板必须是 JSON 对象")
        payload["question"] = question
        if thread_id:
            payload["threadId"] = thread_id
        else:
            payload.pop("threadId", None)
        payload["asin"] = asin
        payload["originUrl"] = origin_url
        return payload
