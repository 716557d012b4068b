#pragma once
// The skill catalogue: every root listed afresh, nothing cached.
#include <filesystem>
#include <string>
#include <vector>

#include "skill_config/skill_entry.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace skill_config {

// The skills directly inside one folder, in byte order of the entry names. A
// folder that does not exist yields none.
[[nodiscard]] support::Result<std::vector<SkillEntry>> scan_skills_dir(const std::filesystem::path& folder,
                                                                       const std::string& source,
                                                                       const std::string& scope);

// Every root in order; the first root that fails fails the whole catalogue.
[[nodiscard]] support::Result<std::vector<SkillEntry>> list_skills(platform::App& app);

}  // namespace skill_config
