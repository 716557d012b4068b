/*
 * Each command loads the patch file afresh through load: its path, its entries, and the server
 * records collected from them. The command then edits the server list in memory, writes entries
 * and servers back through write_mcp_patch, and answers with the whole list as JSON. Input is
 * validated before the file is read, and a failed check or lookup returns before anything is
 * written. mcp_add also sends a telemetry event, only after its write succeeds.
 */
#include "mcp_config/mcp_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "mcp_config/patch_file.h"
#include "telemetry/telemetry.h"

namespace mcp_config {

namespace {

// entries go back to write_mcp_patch unchanged, next to the edited servers.
struct Loaded {
  std::filesystem::path path;
  std::vector<PatchEntry> entries;
  std::vector<McpServer> servers;
};

support::Result<Loaded> load(platform::App& app) {
  Loaded l;
  l.path = mcp_patch_path(app);
  l.entries = TRY(load_mcp_patch(l.path));
  l.servers = collect_mcp_servers(l.entries);
  return l;
}

// The reply is built from the list as it was written.
support::Result<support::Json> save_and_reply(Loaded& l) {
  TRY(write_mcp_patch(l.path, l.entries, l.servers));
  return mcp_servers_to_json(l.servers);
}

}  // namespace

support::Result<support::Json> mcp_list(platform::App& app) {
  auto l = TRY(load(app));
  return mcp_servers_to_json(l.servers);
}

support::Result<support::Json> mcp_add(platform::App& app, const McpServerInput& input) {
  TRY(validate_mcp_server_input(input));
  auto l = TRY(load(app));
  // Names are compared exactly, so "Search" and "search" can both exist; the new id is "mcp-" plus
  // the name.
  for (const auto& s : l.servers)
    if (s.serverName == input.serverName) return support::fail(fmt::format("serverName \"{}\" 已存在", input.serverName));
  l.servers.push_back(mcp_server_from_input(input, mcp_server_id(input.serverName)));
  TRY(write_mcp_patch(l.path, l.entries, l.servers));
  // Only the transport is sent with the event.
  telemetry::track_telemetry_event(app, "mcp_added", {{"transport", input.transport}});
  return mcp_servers_to_json(l.servers);
}

support::Result<support::Json> mcp_update(platform::App& app, const std::string& id, const McpServerInput& input) {
  TRY(validate_mcp_server_input(input));
  auto l = TRY(load(app));
  // Looked up by id; the name check below skips the record itself, so saving it under its own name
  // succeeds.
  auto found = std::find_if(l.servers.begin(), l.servers.end(), [&](const McpServer& s) { return s.id == id; });
  if (found == l.servers.end()) return support::fail(fmt::format("未找到 id \"{}\"", id));
  for (auto it = l.servers.begin(); it != l.servers.end(); ++it)
    if (it != found && it->serverName == input.serverName)
      return support::fail(fmt::format("serverName \"{}\" 已被其他服务器占用", input.serverName));
  *found = mcp_server_from_input(input, id);
  return save_and_reply(l);
}

support::Result<support::Json> mcp_remove(platform::App& app, const std::string& id) {
  auto l = TRY(load(app));
  // An id that matches nothing removes nothing, yet the file is still rewritten and the list
  // returned.
  std::erase_if(l.servers, [&](const McpServer& s) { return s.id == id; });
  return save_and_reply(l);
}

support::Result<std::vector<McpServer>> ensure_mcp_server(platform::App& app, const McpServerInput& input) {
  TRY(validate_mcp_server_input(input));
  auto l = TRY(load(app));
  std::string id = mcp_server_id(input.serverName);
  // Matched by the id derived from the name, not by serverName, so a record renamed through
  // mcp_update is not found here.
  auto found = std::find_if(l.servers.begin(), l.servers.end(), [&](const McpServer& s) { return s.id == id; });
  if (found != l.servers.end()) *found = mcp_server_from_input(input, id);
  else l.servers.push_back(mcp_server_from_input(input, id));
  TRY(write_mcp_patch(l.path, l.entries, l.servers));
  // Returns the records themselves, not their JSON form.
  return std::move(l.servers);
}

}  // namespace mcp_config
