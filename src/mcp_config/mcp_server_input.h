#pragma once
// An MCP server as the capability manager page (or start-up) describes it:
// reading it from the command argument, checking it, making a record of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp_config/mcp_server.h"
#include "mcp_config/yaml_value.h"
#include "support/json.h"
#include "support/result.h"

namespace mcp_config {

struct McpServerInput {
  std::string serverName;
  std::string transport;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<YamlValue> env;  // a mapping
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::optional<YamlValue> headers;  // a mapping
  std::optional<uint64_t> toolCallTimeoutMs;
};

// Reads the "input" argument. A missing member and null both mean absent;
// unknown members are ignored. The error is the reader's description
// ("missing field `serverName`", "invalid type: string \"x\", expected a map").
[[nodiscard]] support::Result<McpServerInput> parse_mcp_server_input(const support::Json& value);

// Nothing, or the text of the first rule the input breaks.
[[nodiscard]] support::Status validate_mcp_server_input(const McpServerInput& input);

// A record with the given id and the input's fields as they are.
McpServer mcp_server_from_input(const McpServerInput& input, std::string id);

// "mcp-" followed by the server name.
std::string mcp_server_id(const std::string& server_name);

}  // namespace mcp_config
