"""Checking the answers of the ops system's REST services.

The ops system wraps every answer in a JSON object; a failure is reported by
the HTTP status or by the object's business code (``"code"``, with
``"message"`` or ``"msg"`` beside it).
"""
from __future__ import annotations

from typing import Any

# Business codes that mean success; an answer without a code succeeds as well.
SUCCESS_CODES = (0, 200, "0", "200")


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


def parse_remote_response(response: Any, *, http_error_cls: type, business_error_cls: type,
                          bad_json_error_cls: type) -> dict[str, Any]:
    """The decoded JSON object of a successful answer; else one of the three errors."""
    status = int(response.status_code)
    if not 200 <= status < 300:
        reason = _text(getattr(response, "reason_phrase", ""))
        raise http_error_cls(status, f"HTTP {status} {reason}".rstrip())
    try:
        payload = response.json()
    except ValueError as exc:
        raise bad_json_error_cls("响应不是有效的 JSON") from exc
    if not isinstance(payload, dict):
        raise bad_json_error_cls("响应不是 JSON 对象")
    code = payload.get("code")
    if code is None or (not isinstance(code, bool) and code in SUCCESS_CODES):
        return payload
    if isinstance(code, bool) or not isinstance(code, (int, str)):
        raise bad_json_error_cls("响应的业务码不是数字或文本")
    message = _text(payload.get("message")) or _text(payload.get("msg")) or f"业务错误 {code}"
    raise business_error_cls(code, message)
