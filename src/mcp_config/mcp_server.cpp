/*
 * Builds the JSON form of MCP server records for command replies. The env and headers mappings go
 * through json_from_yaml, and a failure there fails the record and with it the whole array.
 */
#include "mcp_config/mcp_server.h"

#include "mcp_config/yaml_json.h"

namespace mcp_config {

support::Result<support::Json> mcp_server_to_json(const McpServer& s) {
  support::Json out = support::Json::object();
  out["id"] = s.id;
  out["serverName"] = s.serverName;
  out["transport"] = s.transport;
  if (s.command) out["command"] = *s.command;
  if (s.args) out["args"] = *s.args;
  if (s.env) out["env"] = TRY(json_from_yaml(*s.env));
  if (s.cwd) out["cwd"] = *s.cwd;
  if (s.url) out["url"] = *s.url;
  if (s.headers) out["headers"] = TRY(json_from_yaml(*s.headers));
  // Present fields are written even when empty or zero, such as a timeout of 0.
  if (s.toolCallTimeoutMs) out["toolCallTimeoutMs"] = *s.toolCallTimeoutMs;
  return out;
}

support::Result<support::Json> mcp_servers_to_json(const std::vector<McpServer>& servers) {
  support::Json out = support::Json::array();
  // TRY returns at the first record that fails, so no partial array is returned.
  for (const auto& s : servers) out.push_back(TRY(mcp_server_to_json(s)));
  return out;
}

}  // namespace mcp_config
