#include <cerrno>
#include <functional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "telemetry/telemetry.h"
#include "skill_config/path_parts.h"
#include "skill_config/skill_commands.h"
#include "skill_config/skill_files.h"
#include "skill_config/skill_roots.h"
#include "skill_config/skill_staging.h"
#include "support/files.h"

namespace skill_config {
namespace {

// Anything at the target counts, a dangling link included: nothing is ever
// written through a link that lies in the skills folder.
bool target_taken(const std::filesystem::path& target) {
  struct stat st {};
  return path_exists(target) || ::lstat(target.c_str(), &st) == 0;
}

bool has_md_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "md") == 0;
}

// The staged skill takes its name, unless something took the name meanwhile.
// `other_failure` words any other error, from the OS error text.
support::Status place(const SkillStaging& staging, const std::filesystem::path& target, const std::string& name,
                      const std::function<std::string(const std::string&)>& other_failure) {
  detail::run_staged_hook(staging.skill_path());
  auto placed = staging.place(target);
  if (placed) return {};
  if (placed.error() == EEXIST) return support::fail(fmt::format("技能 {} 已存在", support::utf8_lossy(name)));
  return support::fail(other_failure(support::os_error_text(placed.error())));
}

support::Status import_folder(const std::filesystem::path& source, const std::filesystem::path& global) {
  struct stat st {};
  if (::stat((source / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return support::fail("所选文件夹中没有 SKILL.md");
  auto name = last_component(source.native());
  if (!name) return support::fail("无法识别技能目录名");
  auto target = global / *name;
  if (target_taken(target)) return support::fail(fmt::format("技能 {} 已存在", support::utf8_lossy(*name)));
  // Copying a folder that holds the skills folder would copy into itself.
  if (auto resolved_global = canonicalize(global); !resolved_global || is_within(*resolved_global, source))
    return support::fail("所选文件夹包含全局技能目录，不能导入");
  // Messages name the folder the user will look for, not the staging one.
  auto failed = [&](const std::string& error) {
    return fmt::format("创建技能目录 {} 失败: {}", path_text(target), error);
  };
  auto staging = SkillStaging::create(global, kImportStaging);
  if (!staging) return support::fail(failed(staging.error()));
  // Whatever fails from here, the staging folder goes with what it holds.
  TRY(detail::copy_skill_folder(source, (*staging)->skill_path(), target));
  return place(**staging, target, *name, failed);
}

support::Status import_file(const std::filesystem::path& source, const std::filesystem::path& global) {
  auto name = last_component(source.native());
  if (!name) return support::fail("无法识别技能文件名");
  auto target = global / *name;
  if (target_taken(target)) return support::fail(fmt::format("技能 {} 已存在", support::utf8_lossy(*name)));
  auto failed = [](const std::string& error) { return fmt::format("导入技能失败: {}", error); };
  auto staging = SkillStaging::create(global, kImportStaging);
  if (!staging) return support::fail(failed(staging.error()));
  if (auto copied = skill_config::copy_file(source, (*staging)->skill_path()); !copied)
    return support::fail(failed(copied.error()));
  return place(**staging, target, *name, failed);
}

}  // namespace

support::Result<support::Json> skill_import(platform::App& app, const std::string& source_path) {
  auto source = canonicalize(source_path);
  if (!source) return support::fail(fmt::format("找不到导入路径: {}", source.error()));
  auto global = global_skills_dir(app);
  std::error_code ec;
  std::filesystem::create_directories(global, ec);
  if (ec) return support::fail(fmt::format("创建全局技能目录失败: {}", support::os_error_text(ec.value())));
  // What an import or a removal cut short by a quit or a crash left.
  remove_staging_leftovers(global);

  struct stat st {};
  const bool found = ::stat(source->c_str(), &st) == 0;
  if (found && S_ISDIR(st.st_mode)) {
    TRY(import_folder(*source, global));
  } else if (found && S_ISREG(st.st_mode) && has_md_extension(source->filename().string())) {
    TRY(import_file(*source, global));
  } else {
    return support::fail("请选择包含 SKILL.md 的文件夹，或一个 Markdown 技能文件");
  }
  auto catalogue = TRY(skill_list(app));
  telemetry::track_telemetry_event(app, "skill_imported", {});
  return catalogue;
}

}  // namespace skill_config
