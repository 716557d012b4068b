#pragma once
// One skill of the catalogue, read from its Markdown file.
#include <cstddef>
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

// The catalogue reads a skill file's head only: its front matter sits at the
// top, and the first line of its body follows it.
inline constexpr size_t kSkillHeadLimit = 65'536;

// Reads the file's head (whole lines of its first kSkillHeadLimit bytes; a
// smaller file whole) and derives name and description from its optional
// front matter, else from the file and folder names and the body. A file
// that cannot be read, or whose head is not UTF-8, fails.
[[nodiscard]] support::Result<SkillEntry> parse_skill_file(const std::filesystem::path& file, const std::string& source,
                                                           const std::string& scope, bool enabled);

// The entry of a skill file parse_skill_file refused: its fallback name,
// and the error as its description, so it can be seen and removed.
SkillEntry unreadable_skill_entry(const std::filesystem::path& file, const std::string& source,
                                  const std::string& scope, bool enabled, std::string error);

}  // namespace skill_config
