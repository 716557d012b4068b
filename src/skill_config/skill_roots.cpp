/*
 * Works out the skill roots: the global folder under the harness home first, then an .agents and a
 * .zel skills folder for each workspace. Workspaces come from TAVO_ZEDA_WORKSPACE when it is set,
 * else from the harness's workspace.json table, else from the current directory, so there is
 * always at least one. Nothing is cached: each call rereads the environment and the table.
 */
#include "skill_config/skill_roots.h"

#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/api/app.h"
#include "skill_config/path_parts.h"
#include "support/files.h"
#include "zel_server/harness_paths.h"
#include "support/json.h"

namespace skill_config {
namespace {

struct Workspace {
  std::filesystem::path path;
  std::string title;
};

// Uses the fallback when there is no last component or it is not valid UTF-8, so the title is
// always UTF-8 text.
std::string title_or(const std::string& path, const char* fallback) {
  auto last = last_component(path);
  if (last && support::is_valid_utf8(*last)) return *last;
  return fallback;
}

// Every failure is silent and yields nothing: the caller falls back.
std::vector<Workspace> workspaces_from_table(platform::App& app) {
  auto table = zel_server::harness_home_dir(app) / "storages" / "workspace.json";
  auto text = support::read_file(table);
  if (!text || !support::is_valid_utf8(*text)) return {};
  // A plain (sorted) object: members come in ascending byte order of names.
  auto parsed = support::parse_json<nlohmann::json>(*text);
  if (!parsed) return {};
  const nlohmann::json& doc = *parsed;
  static const nlohmann::json::json_pointer pointer("/tables/workspaces");
  const nlohmann::json* found = nullptr;
  // Pointer lookups may throw on an unexpected document shape; that is treated like a missing
  // table.
  try {
    if (doc.contains(pointer)) found = &doc.at(pointer);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (!found || !found->is_object()) return {};
  const auto& records = *found;
  std::vector<Workspace> out;
  // Records are taken in the object's key order and the keys themselves are ignored; a record
  // without a string path is skipped.
  for (const auto& [name, record] : records.items()) {
    (void)name;
    if (auto entry = parse_workspace_entry(record)) out.push_back({entry->path, entry->title});
  }
  return out;
}

std::vector<Workspace> workspaces(platform::App& app) {
  // A set variable wins even when it is empty, and then the table and the current directory are
  // not consulted.
  if (const char* env = std::getenv("TAVO_ZEDA_WORKSPACE"))
    return {{env, title_or(env, "当前工作区")}};
  if (auto listed = workspaces_from_table(app); !listed.empty()) return listed;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be read, the relative path "." is used, so the roots stay
  // relative to wherever the process runs.
  if (ec) cwd = ".";
  return {{cwd, title_or(cwd.native(), "启动目录")}};
}

}  // namespace

std::filesystem::path global_skills_dir(platform::App& app) { return zel_server::harness_home_dir(app) / "skills"; }

std::optional<WorkspaceEntry> parse_workspace_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto path = value.find("path");
  if (path == value.end() || !path->is_string()) return std::nullopt;
  WorkspaceEntry entry{path->get<std::string>(), ""};
  // Without a string title the last path component is used, or 工作区 when there is none; unlike
  // title_or, this does not check the component for UTF-8.
  if (auto title = value.find("title"); title != value.end() && title->is_string())
    entry.title = title->get<std::string>();
  else
    entry.title = last_component(entry.path).value_or("工作区");
  return entry;
}

std::vector<std::pair<std::filesystem::path, std::string>> discover_workspaces(platform::App& app) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const auto& w : workspaces(app)) {
    // A workspace titled w yields <path>/.agents/skills with scope "工作区 · w · .agents", then the
    // .zel folder, giving two roots per workspace.
    out.emplace_back(w.path / ".agents" / "skills", fmt::format("工作区 · {} · .agents", w.title));
    out.emplace_back(w.path / ".zel" / "skills", fmt::format("工作区 · {} · .zel", w.title));
  }
  return out;
}

std::vector<SkillRoot> skill_roots(platform::App& app) {
  // The global root always comes first, which fixes catalogue order and the order in which the
  // guard tries roots.
  std::vector<SkillRoot> roots{{global_skills_dir(app), "installed", "全局"}};
  for (auto& [folder, scope] : discover_workspaces(app)) roots.push_back({folder, "workspace", scope});
  return roots;
}

}  // namespace skill_config
