#pragma once
// The skill catalogue: every root listed afresh, nothing cached.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skill_config/skill_entry.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace skill_config {

// The skills directly inside one folder, in byte order of the entry names. A
// folder that does not exist yields none; one that cannot be listed fails. A
// skill file that cannot be read is listed with its error as description.
[[nodiscard]] support::Result<std::vector<SkillEntry>> scan_skills_dir(const std::filesystem::path& folder,
                                                                       const std::string& source,
                                                                       const std::string& scope);

// The skill file a folder holds: "SKILL.md" when it is a regular file (links
// followed), else "SKILL.md.disabled" when that is one; none otherwise.
std::optional<std::filesystem::path> folder_skill_file(const std::filesystem::path& folder);

// Every root in order; the first root that cannot be listed fails the whole
// catalogue.
[[nodiscard]] support::Result<std::vector<SkillEntry>> list_skills(platform::App& app);

}  // namespace skill_config
