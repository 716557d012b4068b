/*
 * Reads an MCP server description from the JSON command argument, checks it, and copies it into a
 * record with an id. parse_mcp_server_input checks only the types of members; the rules on name,
 * transport and required fields live in validate_mcp_server_input. In mcp_commands.cpp validation
 * runs before any record is made with mcp_server_from_input.
 */
#include "mcp_config/mcp_server_input.h"

#include <fmt/format.h>

#include "mcp_config/yaml_json.h"
#include "support/files.h"
#include "support/serde_text.h"

namespace mcp_config {

namespace {

support::Result<std::optional<YamlValue>> read_optional_mapping(const support::Json& v) {
  // Null means absent, as a missing member does; an array or any other non-object fails as "a
  // map".
  if (v.is_null()) return std::optional<YamlValue>{};
  if (!v.is_object()) return support::fail(support::invalid_type(v, "a map"));
  return std::optional<YamlValue>(yaml_from_json(v));
}

support::Result<std::optional<std::vector<std::string>>> read_optional_list(const support::Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(TRY(support::read_string_list(v)));
}

support::Result<std::optional<uint64_t>> read_optional_u64(const support::Json& v) {
  if (v.is_null()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(TRY(support::read_u64(v)));
}

// ASCII letters, digits, '_' and '-' only; any byte of a multi-byte UTF-8 character fails.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Absent, empty and white-space-only all count as blank, so a command of "  " is rejected.
bool is_blank(const std::optional<std::string>& s) { return !s || support::trim_unicode(*s).empty(); }

}  // namespace

support::Result<McpServerInput> parse_mcp_server_input(const support::Json& value) {
  const support::Json* object = TRY(support::read_struct(value, "McpServerInput"));
  McpServerInput in;
  std::optional<std::string> name, transport;
  // Members are read in the order they come, so the first bad one is named.
  for (auto it = object->begin(); it != object->end(); ++it) {
    const std::string& key = it.key();
    const support::Json& v = it.value();
    // serverName and transport must be strings; null is an error for them. They go into optionals
    // so that their absence is caught after the loop.
    if (key == "serverName") name = TRY(support::read_string(v));
    else if (key == "transport") transport = TRY(support::read_string(v));
    else if (key == "command") in.command = TRY(support::read_optional_string(v));
    else if (key == "args") in.args = TRY(read_optional_list(v));
    else if (key == "env") in.env = TRY(read_optional_mapping(v));
    else if (key == "cwd") in.cwd = TRY(support::read_optional_string(v));
    else if (key == "url") in.url = TRY(support::read_optional_string(v));
    else if (key == "headers") in.headers = TRY(read_optional_mapping(v));
    else if (key == "toolCallTimeoutMs") in.toolCallTimeoutMs = TRY(read_optional_u64(v));
  }
  // Checked only after every member was read, so {"args": 5} reports the bad args rather than the
  // missing serverName.
  if (!name) return support::fail(support::missing_field("serverName"));
  if (!transport) return support::fail(support::missing_field("transport"));
  in.serverName = std::move(*name);
  in.transport = std::move(*transport);
  return in;
}

support::Status validate_mcp_server_input(const McpServerInput& in) {
  const std::string& name = in.serverName;
  // size() counts bytes: 32 ASCII characters pass, 33 fail.
  bool name_ok = !name.empty() && name.size() <= 32;
  // Once name_ok is false it stays false for the rest of the loop.
  for (char c : name) name_ok = name_ok && is_name_char(c);
  if (!name_ok)
    return support::fail(fmt::format("serverName 必须匹配 {}（字母/数字/_-，≤32 字符）", "^[A-Za-z0-9_-]{1,32}$"));
  // Transport is compared exactly, so "STDIO" is unknown. Only the field the transport needs is
  // checked; a url given with stdio is kept unchecked.
  if (in.transport == "stdio") {
    if (is_blank(in.command)) return support::fail(std::string("stdio 传输必须填写 command"));
  } else if (in.transport == "streamable-http") {
    if (is_blank(in.url)) return support::fail(std::string("streamable-http 传输必须填写 url"));
  } else {
    return support::fail(fmt::format("未知传输类型: {}（stdio | streamable-http）", in.transport));
  }
  return {};
}

// Fields are copied unchanged, with no trimming or defaults.
McpServer mcp_server_from_input(const McpServerInput& in, std::string id) {
  McpServer s;
  s.id = std::move(id);
  s.serverName = in.serverName;
  s.transport = in.transport;
  s.command = in.command;
  s.args = in.args;
  s.env = in.env;
  s.cwd = in.cwd;
  s.url = in.url;
  s.headers = in.headers;
  s.toolCallTimeoutMs = in.toolCallTimeoutMs;
  return s;
}

// Does no checking of its own: "search" gives "mcp-search".
std::string mcp_server_id(const std::string& server_name) { return kMcpIdPrefix + server_name; }

}  // namespace mcp_config
