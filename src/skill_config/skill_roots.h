#pragma once
// Where skills live: the global folder in the harness home, then two folders
// in every workspace the harness knows of. Worked out afresh on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {
class App;
}

namespace skill_config {

struct SkillRoot {
  std::filesystem::path folder;  // may be relative (to the current directory)
  std::string source;            // "installed" or "workspace"
  std::string scope;             // shown with every skill found in the folder
};

struct WorkspaceEntry {
  std::string path;  // used unchanged
  std::string title;
};

// <harness home>/skills
std::filesystem::path global_skills_dir(platform::App& app);

// Two (folder, scope) pairs per workspace, in workspace order; never fails and
// always yields at least one workspace.
std::vector<std::pair<std::filesystem::path, std::string>> discover_workspaces(platform::App& app);

// One member value of the harness's workspace table.
std::optional<WorkspaceEntry> parse_workspace_entry(const nlohmann::json& value);

// The global root, then every workspace folder, in catalogue order.
std::vector<SkillRoot> skill_roots(platform::App& app);

}  // namespace skill_config
