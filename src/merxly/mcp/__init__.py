"""MCP server support of the package."""
