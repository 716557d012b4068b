/*
 * Loads, inspects and rewrites the MCP patch file, a YAML sequence of entries. load_mcp_patch
 * parses the text and sorts each element into an Insert or an Other that is kept exactly as read.
 * collect_mcp_servers turns the MCP items of id-less inserts into McpServer records.
 * write_mcp_patch drops the entries that is_preserved_patch_entry rejects, appends one fresh
 * insert built by server_item, serializes everything through entry_value and reuses the old file's
 * leading comment lines as the header. The expected order is load, then collect or edit, then
 * write with the same entry vector.
 */
#include "mcp_config/patch_file.h"

#include <system_error>

#include <fmt/format.h>

#include "support/files.h"
#include "zel_server/harness_paths.h"

namespace mcp_config {

namespace {

// Not a system error number: the text stands where the system's would.
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Only an untagged mapping qualifies, and it must have exactly one "insert" key holding an
// untagged sequence and at most one untagged "id" that is text or null. For example {insert:
// [...], id: ~} becomes an Insert with no id, while id: 5 makes the element an Other.
std::optional<PatchEntry::Insert> as_insert(const YamlValue& v) {
  // A tag anywhere in the entry's frame makes it someone else's shape: keep
  // it whole as Other.
  if (!v.is_mapping() || !v.tag.empty()) return std::nullopt;
  // count rules out both a missing "insert" and a repeated key, so get below finds the only match.
  if (v.count("insert") != 1 || v.count("id") > 1) return std::nullopt;
  const YamlValue* insert = v.get("insert");
  if (!insert->is_sequence() || !insert->tag.empty()) return std::nullopt;
  PatchEntry::Insert out;
  if (const YamlValue* id = v.get("id")) {
    if (!id->tag.empty()) return std::nullopt;
    if (id->is_text()) out.id = id->text;
    else if (!id->is_null()) return std::nullopt;
  }
  out.insert = insert->items;
  return out;
}

// An MCP item of the client plugin: "id" a text beginning with "mcp-" and
// "name" exactly the plugin. Returns the id.
const std::string* mcp_item_id(const YamlValue& item) {
  if (!item.is_mapping()) return nullptr;
  const YamlValue* id = item.get("id");
  const YamlValue* name = item.get("name");
  if (!id || !id->is_text() || !id->text.starts_with(kMcpIdPrefix)) return nullptr;
  if (!name || !name->is_text() || name->text != kMcpClientPlugin) return nullptr;
  return &id->text;
}

std::optional<std::string> text_of(const YamlValue* v) {
  if (v && v->is_text()) return v->text;
  return std::nullopt;
}

// Builds a record only when the item passes mcp_item_id and its "config" is a mapping with a text
// "serverName". Every other field is optional, and a value of the wrong kind counts as absent, so
// transport: 3 reads as "stdio".
std::optional<McpServer> server_from_item(const YamlValue& item) {
  const std::string* id = mcp_item_id(item);
  if (!id) return std::nullopt;
  const YamlValue* config = item.get("config");
  if (!config || !config->is_mapping()) return std::nullopt;
  auto name = text_of(config->get("serverName"));
  if (!name) return std::nullopt;
  McpServer s;
  s.id = *id;
  s.serverName = *name;
  s.transport = text_of(config->get("transport")).value_or("stdio");
  s.command = text_of(config->get("command"));
  // Non-text args are skipped rather than failing, so [a, 1, b] yields {a, b}. An empty args
  // sequence still sets an engaged empty list, which server_item writes back as an args entry.
  if (const YamlValue* args = config->get("args"); args && args->is_sequence()) {
    s.args.emplace();
    for (const auto& a : args->items)
      if (a.is_text()) s.args->push_back(a.text);
  }
  // env and headers are copied whole with only their own top-level tag cleared; tags nested inside
  // them are kept.
  auto mapping_of = [&](const char* key) -> std::optional<YamlValue> {
    const YamlValue* v = config->get(key);
    if (!v || !v->is_mapping()) return std::nullopt;
    YamlValue copy = *v;
    copy.tag.clear();
    return copy;
  };
  s.env = mapping_of("env");
  s.cwd = text_of(config->get("cwd"));
  s.url = text_of(config->get("url"));
  s.headers = mapping_of("headers");
  // Only a UInt is accepted, so a negative or float timeout is ignored. from_int stores every
  // non-negative integer as UInt, so UInt covers all accepted numbers.
  if (const YamlValue* t = config->get("toolCallTimeoutMs"); t && t->kind == YamlValue::Kind::UInt)
    s.toolCallTimeoutMs = t->uint_value;
  return s;
}

// Keys are written in a fixed order, and optional fields only when set. transport is always
// written, so an item that omitted it comes back with "stdio".
YamlValue server_item(const McpServer& s) {
  auto text = [](const std::string& t) { return YamlValue::from_text(t); };
  auto config = YamlValue::mapping();
  auto put = [&](const char* key, YamlValue v) { config.entries.push_back({text(key), std::move(v)}); };
  put("serverName", text(s.serverName));
  put("transport", text(s.transport));
  if (s.command) put("command", text(*s.command));
  if (s.args) {
    auto seq = YamlValue::sequence();
    for (const auto& a : *s.args) seq.items.push_back(text(a));
    put("args", std::move(seq));
  }
  if (s.env) put("env", *s.env);
  if (s.cwd) put("cwd", text(*s.cwd));
  if (s.url) put("url", text(*s.url));
  if (s.headers) put("headers", *s.headers);
  if (s.toolCallTimeoutMs) put("toolCallTimeoutMs", YamlValue::from_uint(*s.toolCallTimeoutMs));
  return YamlValue::mapping({{text("id"), text(s.id)}, {text("name"), text(kMcpClientPlugin)}, {text("config"), std::move(config)}});
}

// An Other goes back as read. An Insert is rebuilt as id then insert, with the id written as null
// when absent.
YamlValue entry_value(const PatchEntry& entry) {
  if (const auto* other = std::get_if<PatchEntry::Other>(&entry.value)) return other->value;
  const auto& ins = std::get<PatchEntry::Insert>(entry.value);
  return YamlValue::mapping({
      {YamlValue::from_text("id"), ins.id ? YamlValue::from_text(*ins.id) : YamlValue::null()},
      {YamlValue::from_text("insert"), YamlValue::sequence(ins.insert)},
  });
}

// The old file's leading comment lines, each ended by a line feed; empty
// when there are none or the file cannot be read.
std::string leading_comment_block(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return "";
  auto text = support::read_file(path);
  // A read failure or invalid UTF-8 yields no header, and write_mcp_patch then falls back to
  // kDefaultPatchHeader.
  if (!text || !support::is_valid_utf8(*text)) return "";
  std::string header;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The carriage return of a CRLF line is dropped and the line is stored with a bare line feed,
    // so "# a\r\n# b\n" gives "# a\n# b\n". A last line without a line feed keeps its \r.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = support::trim_unicode(line);
    // trim_unicode trims both ends; only the start matters for "#".
    if (trimmed.empty() || trimmed.front() != '#') break;
    // The untrimmed line is kept, so an indented "  # x" stays indented.
    header.append(line);
    header.push_back('\n');
    // A final comment line without a line feed still gets one appended above.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return header;
}

}  // namespace

std::filesystem::path mcp_patch_path(platform::App& app) {
  return zel_server::harness_home_dir(app) / "profiles" / "web" / "dovevi.patch.yml";
}

support::Result<std::vector<PatchEntry>> load_mcp_patch(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A failed status and a missing file both read as no entries, so a first run starts empty
  // instead of failing.
  if (ec || !std::filesystem::exists(st)) return std::vector<PatchEntry>{};
  auto text = support::read_file(path);
  if (!text) return support::fail(fmt::format("读取 {} 失败: {}", path.string(), text.error()));
  // kInvalidUtf8 fills the same slot as a system read error, giving one message shape.
  if (!support::is_valid_utf8(*text)) return support::fail(fmt::format("读取 {} 失败: {}", path.string(), kInvalidUtf8));
  // Whitespace-only text counts as empty before the parser runs. A comments-only text passes this
  // check, parses to no document and fails below.
  if (support::trim_unicode(*text).empty()) return std::vector<PatchEntry>{};

  auto parse_error = [&](const std::string& why) {
    return support::fail(fmt::format("解析 {} 失败: {}", path.string(), why));
  };
  auto doc = parse_yaml_document(*text);
  if (!doc) return parse_error(doc.error());
  if (!*doc) return parse_error("no YAML document in the text");
  YamlValue& root = **doc;
  std::vector<PatchEntry> entries;
  // A document that is only null, such as "~", is an empty patch.
  if (root.is_null()) return entries;
  if (!root.is_sequence()) return parse_error("the root is not a sequence of patch entries");
  entries.reserve(root.items.size());
  // Elements are moved out of root, which is not used afterwards.
  for (auto& element : root.items) {
    if (auto ins = as_insert(element)) entries.push_back({std::move(*ins)});
    else entries.push_back({PatchEntry::Other{std::move(element)}});
  }
  return entries;
}

// An entry is the app's only when it is an id-less Insert with at least one item passing
// mcp_item_id. One such item drops the whole entry, any other items with it, while an insert with
// an id is always kept.
bool is_preserved_patch_entry(const PatchEntry& entry) {
  const auto* ins = std::get_if<PatchEntry::Insert>(&entry.value);
  if (!ins || ins->id) return true;
  for (const auto& item : ins->insert)
    if (mcp_item_id(item)) return false;
  return true;
}

// Reads the same id-less inserts that is_preserved_patch_entry rejects. An item that passes
// mcp_item_id but lacks a text serverName is not listed here, though its entry is still dropped on
// write.
std::vector<McpServer> collect_mcp_servers(const std::vector<PatchEntry>& entries) {
  std::vector<McpServer> out;
  for (const auto& entry : entries) {
    const auto* ins = std::get_if<PatchEntry::Insert>(&entry.value);
    if (!ins || ins->id) continue;
    for (const auto& item : ins->insert)
      if (auto s = server_from_item(item)) out.push_back(std::move(*s));
  }
  return out;
}

support::Status write_mcp_patch(const std::filesystem::path& path, std::vector<PatchEntry>& entries,
                                const std::vector<McpServer>& servers) {
  // entries is edited in place, so the caller's vector already reflects the new content even if a
  // later step fails.
  std::erase_if(entries, [](const PatchEntry& e) { return !is_preserved_patch_entry(e); });
  // An empty server list adds no entry, leaving only the preserved entries.
  if (!servers.empty()) {
    PatchEntry::Insert ins;
    for (const auto& s : servers) ins.insert.push_back(server_item(s));
    entries.push_back({std::move(ins)});
  }

  auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // create_directories reports no error when the directory already exists.
    std::filesystem::create_directories(dir, ec);
    if (ec) return support::fail(fmt::format("创建目录 {} 失败: {}", dir.string(), support::os_error_text(ec.value())));
  }

  auto root = YamlValue::sequence();
  for (const auto& e : entries) root.items.push_back(entry_value(e));
  auto yaml = emit_yaml(root);
  if (!yaml) return support::fail(fmt::format("序列化补丁失败: {}", yaml.error()));

  // The header is read before the file is replaced. A missing file, or one without leading comment
  // lines, gets kDefaultPatchHeader.
  std::string header = leading_comment_block(path);
  if (header.empty()) header = kDefaultPatchHeader;
  // Replaced whole through a temporary file, owner-only from the first byte:
  // the file carries header and environment secrets and the loopback tokens.
  // A link (a dotfiles repository) is written through and stays a link.
  auto target = support::follow_final_links(path);
  if (!target) return support::fail(fmt::format("写入 {} 失败: {}", path.string(), target.error()));
  auto written = support::write_file_atomic(*target, header + *yaml, 0600);
  if (!written) return support::fail(fmt::format("写入 {} 失败: {}", path.string(), written.error()));
  return {};
}

}  // namespace mcp_config
