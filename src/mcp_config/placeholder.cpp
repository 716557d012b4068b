// mcp_config
