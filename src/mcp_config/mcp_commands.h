#pragma once
// The capability manager's MCP server commands and the start-up
// registration. Each reads the patch file afresh and answers with the whole
// current list as a JSON array.
#include <string>
#include <vector>

#include "mcp_config/mcp_server.h"
#include "mcp_config/mcp_server_input.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace mcp_config {

[[nodiscard]] support::Result<support::Json> mcp_list(platform::App& app);
[[nodiscard]] support::Result<support::Json> mcp_add(platform::App& app, const McpServerInput& input);
[[nodiscard]] support::Result<support::Json> mcp_update(platform::App& app, const std::string& id,
                                                        const McpServerInput& input);
[[nodiscard]] support::Result<support::Json> mcp_remove(platform::App& app, const std::string& id);

// Makes the file hold the record "mcp-<serverName>" with the input's values,
// in place when it exists, appended otherwise. Rewrites the file every time.
[[nodiscard]] support::Result<std::vector<McpServer>> ensure_mcp_server(platform::App& app,
                                                                        const McpServerInput& input);

}  // namespace mcp_config
