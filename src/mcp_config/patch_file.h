#pragma once
// The harness's MCP patch file: a YAML sequence of patch entries. The app
// owns the id-less insertion entries that carry its MCP server items;
// everything else belongs to whoever wrote it and survives every rewrite.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp_config/mcp_server.h"
#include "mcp_config/yaml_value.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace mcp_config {

struct PatchEntry {
  // A mapping with an "insert" sequence and an optional text "id". Other
  // keys of such a mapping are not kept.
  struct Insert {
    std::optional<std::string> id;
    std::vector<YamlValue> insert;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  // Any other element, written back as it was read.
  struct Other {
    YamlValue value;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Insert, Other> value;
  friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

// Written when the old file has no leading comment block (152 bytes).
inline constexpr std::string_view kDefaultPatchHeader =
    "# Tavo Rizo — MCP server patch layer.\n"
    "# Generated entries are owned by the app's MCP settings; hand-written\n"
    "# entries below are preserved on rewrite.\n";

// <harness home>/profiles/web/dovevi.patch.yml
std::filesystem::path mcp_patch_path(platform::App& app);

// The entries in file order; a missing file reads as none.
[[nodiscard]] support::Result<std::vector<PatchEntry>> load_mcp_patch(const std::filesystem::path& path);

// False only for the app's own entries.
bool is_preserved_patch_entry(const PatchEntry& entry);

// The records of every id-less insertion entry, in file order.
std::vector<McpServer> collect_mcp_servers(const std::vector<PatchEntry>& entries);

// Drops the app's entries from `entries`, appends one entry holding the
// servers (none when the list is empty) and rewrites the file, keeping its
// leading comment block. The file is replaced whole or left as it was; a
// symbolic link is written through to its target and stays a link.
[[nodiscard]] support::Status write_mcp_patch(const std::filesystem::path& path, std::vector<PatchEntry>& entries,
                                              const std::vector<McpServer>& servers);

}  // namespace mcp_config
