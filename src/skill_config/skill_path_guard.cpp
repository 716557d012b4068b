/*
 * Resolves a skill path supplied by the page into its canonical folder joined with the file name
 * as received. It accepts the path only when that folder lies inside a skill root that currently
 * resolves.
 */
#include "skill_config/skill_path_guard.h"

#include <fmt/format.h>

#include "skill_config/path_parts.h"
#include "skill_config/skill_roots.h"
#include "support/files.h"

namespace skill_config {

// A root that cannot be canonicalized, such as a workspace folder that does not exist, is dropped,
// so no path can be accepted under it.
std::vector<std::filesystem::path> canonical_skill_roots(platform::App& app) {
  std::vector<std::filesystem::path> out;
  for (const auto& root : skill_roots(app))
    if (auto resolved = canonicalize(root.folder)) out.push_back(std::move(*resolved));
  return out;
}

support::Result<std::filesystem::path> check_skill_path(platform::App& app, const std::string& path) {
  constexpr const char* kNotMarkdown = "只能管理 Skill Markdown 文件";
  // The file system would cut the path at a NUL: what it acted on would not
  // be what was checked.
  if (path.find('\0') != std::string::npos) return support::fail("无效的技能路径");
  auto name = last_component(path);
  if (!name || !support::is_valid_utf8(*name)) return support::fail(kNotMarkdown);
  // The name is checked before any resolving, so only ".md" or ".md.disabled" names reach the file
  // system.
  if (!name->ends_with(".md") && !name->ends_with(".md.disabled")) return support::fail(kNotMarkdown);

  auto parent = parent_of(path);
  if (!parent) return support::fail("无效的技能路径");
  auto folder = canonicalize(*parent);
  if (!folder)
    return support::fail(fmt::format("解析技能目录 {} 失败: {}", support::utf8_lossy(*parent), folder.error()));

  // The first root containing the folder wins; the returned path is the same whichever root
  // matched.
  for (const auto& root : canonical_skill_roots(app))
    if (is_within(*folder, root)) return *folder / *name;
  return support::fail("技能路径不属于 Tavo Rizo 的全局或工作区技能目录");
}

}  // namespace skill_config
