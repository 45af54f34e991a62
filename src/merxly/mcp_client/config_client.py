"""Which MCP servers the installation may use, and choosing one of them."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from merxly import config

SELLER_SPRITE_SERVER_NAME = "BI运营系统"


@dataclass(frozen=True)
class McpServer:
    name: str
    transport: str
    url: str


class McpConfigClient:
    """The remote MCP configuration: the servers, each with a name, a transport and a URL.

    ``auth_client`` is the authentication client that belongs to this configuration,
    or ``None`` when callers should make their own.
    """

    def __init__(self, auth_client: Any = None) -> None:
        self.auth_client = auth_client

    def fetch_remote_config(self) -> dict[str, Any]:
        """The configuration payload, read anew from the settings at every call."""
        return {"servers": [{"name": SELLER_SPRITE_SERVER_NAME, "transport": "http",
                             "url": config.get_seller_sprite_mcp_url()}]}

    def select_server(self, payload: Any, *, transport: str, preferred_name: str | None = None) -> McpServer:
        """The server named ``preferred_name`` among those of ``transport``, else the first of them."""
        servers = payload.get("servers") if isinstance(payload, dict) else None
        if not isinstance(servers, list):
            raise ValueError("MCP 配置缺少服务列表")
        usable = [s for s in servers if isinstance(s, dict) and s.get("transport") == transport
                  and isinstance(s.get("url"), str) and s.get("url")]
        if not usable:
            raise LookupError(f"MCP 配置中没有 {transport} 传输的服务")
        chosen = next((s for s in usable if s.get("name") == preferred_name), usable[0])
        return McpServer(name=str(chosen.get("name") or ""), transport=transport, url=chosen["url"])
