/*
 * Turns the catalogue into JSON and serves one skill's text. skill_read guards the path, reads it
 * within the size limit and checks it is UTF-8. It then lists every root again to find the
 * catalogue entry for the same file, and returns that entry with the content.
 */
#include <fmt/format.h>

#include "skill_config/path_parts.h"
#include "skill_config/skill_commands.h"
#include "skill_config/skill_path_guard.h"
#include "skill_config/skill_scan.h"
#include "support/files.h"

namespace skill_config {
namespace {

// The catalogue builds paths from the roots as configured; the guard resolves
// the folder. Compare both in resolved form so that a root reached through a
// link or a relative path still matches.
bool same_skill_file(const std::string& listed, const std::filesystem::path& guarded) {
  // This is the fast path. Otherwise the listed folder is resolved as the guard does: a root
  // configured through a link lists ./ws/.zel/skills/a.md, which resolves to the guarded
  // /real/ws/.zel/skills/a.md.
  if (listed == path_text(guarded)) return true;
  auto name = last_component(listed);
  auto parent = parent_of(listed);
  if (!name || !parent) return false;
  auto folder = canonicalize(*parent);
  return folder && *folder / *name == guarded;
}

}  // namespace

support::Json catalogue_json(const std::vector<SkillEntry>& entries) {
  auto out = support::Json::array();
  for (const auto& e : entries) out.push_back(skill_entry_json(e));
  return out;
}

support::Json skill_document_json(const SkillDocument& document) {
  return support::Json{{"skill", skill_entry_json(document.skill)}, {"content", document.content}};
}

support::Result<support::Json> skill_list(platform::App& app) { return catalogue_json(TRY(list_skills(app))); }

support::Result<support::Json> skill_read(platform::App& app, const std::string& path) {
  auto guarded = TRY(check_skill_path(app, path));
  auto content = support::read_regular_file_bounded(guarded, kSkillFileLimit);
  // A read longer than kSkillFileLimit is refused rather than opened in the editor.
  if (content && content->size() > kSkillFileLimit) content = support::fail("文件超过 1 MiB，无法在编辑器中打开");
  if (content && !support::is_valid_utf8(*content)) content = support::fail("stream did not contain valid UTF-8");
  if (!content) return support::fail(fmt::format("读取 {} 失败: {}", path_text(guarded), content.error()));
  auto entries = TRY(list_skills(app));
  // A guarded file the catalogue does not list, such as a Markdown file in a skill folder other
  // than its SKILL.md, ends in not found even though it was read.
  for (auto& entry : entries)
    if (same_skill_file(entry.path, guarded)) return skill_document_json({std::move(entry), std::move(*content)});
  return support::fail("未找到技能");
}

}  // namespace skill_config
