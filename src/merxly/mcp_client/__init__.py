"""Client side of the remote MCP servers the package uses.

``McpConfigClient`` says which servers exist and picks one; ``RemoteMcpClient``
calls a tool on one server over the streamable HTTP transport.
"""
from __future__ import annotations

from merxly.mcp_client.config_client import McpConfigClient, McpServer
from merxly.mcp_client.remote import McpClientError, McpToolError, RemoteMcpClient

__all__ = ["McpClientError", "McpConfigClient", "McpServer", "McpToolError", "RemoteMcpClient"]
