#pragma once
// One skill of the catalogue, read from its Markdown file.
#include <filesystem>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace skill_config {

struct SkillEntry {
  std::string id;  // the path text, identical to path
  std::string name;
  std::string description;
  std::string source;
  std::string scope;
  std::string path;  // root joined with the entry name, as built; lossy UTF-8
  bool enabled = true;
  bool editable = true;
};

// The reply form: id, name, description, source, scope, enabled, editable, path.
support::Json skill_entry_json(const SkillEntry& entry);

// Reads the file and derives name and description from its optional front
// matter, else from the file and folder names and the body.
[[nodiscard]] support::Result<SkillEntry> parse_skill_file(const std::filesystem::path& file, const std::string& source,
                                                           const std::string& scope, bool enabled);

}  // namespace skill_config
