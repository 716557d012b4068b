#pragma once
// The guard every page-supplied skill path passes: only a skill Markdown file
// whose folder lies inside one of the skill roots is accepted.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace platform {
class App;
}

namespace skill_config {

// The canonical parent folder joined with the file name as received; the file
// itself is neither resolved nor required to exist.
[[nodiscard]] support::Result<std::filesystem::path> check_skill_path(platform::App& app, const std::string& path);

// The skill roots that exist, each in canonical form, in catalogue order.
std::vector<std::filesystem::path> canonical_skill_roots(platform::App& app);

}  // namespace skill_config
