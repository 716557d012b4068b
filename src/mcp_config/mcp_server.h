#pragma once
// One MCP server record of the harness's patch file, and its JSON form in
// command replies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp_config/yaml_value.h"
#include "support/json.h"
#include "support/result.h"

namespace mcp_config {

// The harness's MCP client plugin, under which every server item is filed.
inline constexpr const char* kMcpClientPlugin = "@quorvane-ai/zel-mcp-client";
inline constexpr const char* kMcpIdPrefix = "mcp-";

struct McpServer {
  std::string id;
  std::string serverName;
  std::string transport;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<YamlValue> env;  // a mapping
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::optional<YamlValue> headers;  // a mapping
  std::optional<uint64_t> toolCallTimeoutMs;

  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// {"id", "serverName", "transport", then only the present fields}. Fails
// when an env or headers key cannot be a JSON member name.
[[nodiscard]] support::Result<support::Json> mcp_server_to_json(const McpServer& server);

// The reply of every MCP command: the array of all records in order.
[[nodiscard]] support::Result<support::Json> mcp_servers_to_json(const std::vector<McpServer>& servers);

}  // namespace mcp_config
