#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "skill_config/path_parts.h"
#include "skill_config/skill_commands.h"
#include "skill_config/skill_files.h"
#include "skill_config/skill_path_guard.h"
#include "skill_config/skill_scan.h"
#include "skill_config/skill_staging.h"
#include "support/files.h"

namespace skill_config {
namespace {

// "SKILL.md" -> "SKILL.tavo-zeda.tmp", ".md" -> ".md.tavo-zeda.tmp".
std::string temp_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + ".tavo-zeda.tmp";
  return name.substr(0, dot) + ".tavo-zeda.tmp";
}

// A leftover temporary file (or anything planted in its place) is removed,
// never followed; the new one is created exclusively.
support::Status write_new_file(const std::filesystem::path& path, const std::string& content) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::fail(support::os_error_text(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  if (auto written = support::write_all(fd, content); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return support::fail(support::os_error_text(err));
  }
  if (::close(fd) != 0) return support::fail(support::os_error_text(errno));
  return {};
}

bool is_folder_skill_file(const std::string& name) { return name == "SKILL.md" || name == "SKILL.md.disabled"; }

// The skill leaves its name whole before anything of it is deleted: the
// folder itself is renamed aside and marked, which needs no free space, then
// deleted. A quit midway leaves only a marked, unlisted folder for the next
// sweep; what the deletion cannot remove is named in the answer and left
// marked for a later sweep.
support::Status remove_folder_skill(const std::filesystem::path& folder) {
  auto failed = [&](const std::string& error) {
    return support::fail(fmt::format("删除技能目录 {} 失败: {}", path_text(folder), error));
  };
  remove_staging_leftovers(folder.parent_path());
  auto staging = SkillStaging::take_over(folder, kRemovalStaging);
  if (!staging) return failed(staging.error());
  detail::run_staged_hook((*staging)->folder());
  if (auto removed = (*staging)->remove(); !removed) return failed(removed.error());
  return {};
}

}  // namespace

support::Result<support::Json> skill_save(platform::App& app, const std::string& path, const std::string& content) {
  if (support::trim_unicode(content).empty()) return support::fail("SKILL.md 内容不能为空");
  // The editor could not open a larger file again.
  if (content.size() > kSkillFileLimit) return support::fail("SKILL.md 内容不能超过 1 MiB");
  auto guarded = TRY(check_skill_path(app, path));
  auto temp = guarded.parent_path() / temp_name(guarded.filename().string());
  if (auto written = write_new_file(temp, content); !written)
    return support::fail(fmt::format("写入临时文件 {} 失败: {}", path_text(temp), written.error()));
  if (::rename(temp.c_str(), guarded.c_str()) != 0)
    return support::fail(fmt::format("保存 {} 失败: {}", path_text(guarded), support::os_error_text(errno)));
  return skill_list(app);
}

support::Result<support::Json> skill_set_enabled(platform::App& app, const std::string& path, bool enabled) {
  constexpr std::string_view kDisabled = ".disabled";
  auto guarded = TRY(check_skill_path(app, path));
  const std::string name = guarded.filename().string();
  std::string new_name;
  if (enabled) {
    if (!name.ends_with(kDisabled)) return support::fail("技能已经启用");
    new_name = name.substr(0, name.size() - kDisabled.size());
  } else {
    if (name.ends_with(kDisabled)) return support::fail("技能已经停用");
    new_name = name + std::string(kDisabled);
  }
  if (int err = rename_no_replace(guarded, guarded.parent_path() / new_name); err != 0) {
    if (err == EEXIST) return support::fail(fmt::format("更新技能状态失败: {} 已存在", new_name));
    return support::fail(fmt::format("更新技能状态失败: {}", support::os_error_text(err)));
  }
  return skill_list(app);
}

support::Result<support::Json> skill_remove(platform::App& app, const std::string& path) {
  auto guarded = TRY(check_skill_path(app, path));
  const std::string name = guarded.filename().string();
  if (is_folder_skill_file(name)) {
    auto folder = guarded.parent_path();
    if (folder.empty()) return support::fail("无效的技能目录");
    // A SKILL.md lying directly in a root (or in a folder that holds a root)
    // is removed alone: the folder is not the skill's own. Nor is a folder
    // that holds no skill file (a made-up path into ".git").
    bool holds_root = false;
    for (const auto& root : canonical_skill_roots(app)) holds_root = holds_root || is_within(root, folder);
    if (!holds_root && folder_skill_file(folder)) {
      TRY(remove_folder_skill(folder));
      return skill_list(app);
    }
  }
  if (::unlink(guarded.c_str()) != 0)
    return support::fail(fmt::format("删除技能 {} 失败: {}", path_text(guarded), support::os_error_text(errno)));
  return skill_list(app);
}

}  // namespace skill_config
