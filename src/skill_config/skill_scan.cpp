#include "skill_config/skill_scan.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "skill_config/path_parts.h"
#include "skill_config/skill_roots.h"
#include "skill_config/skill_staging.h"
#include "support/files.h"

namespace skill_config {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An object that exists and is neither a regular file nor a folder.
bool is_special(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

support::Result<std::vector<std::string>> entry_names(const std::filesystem::path& folder) {
  auto failed = [&](int err) {
    return support::fail(fmt::format("读取技能目录 {} 失败: {}", path_text(folder), support::os_error_text(err)));
  };
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return failed(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return failed(err);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::optional<std::filesystem::path> folder_skill_file(const std::filesystem::path& folder) {
  for (const char* name : {"SKILL.md", "SKILL.md.disabled"})
    if (is_regular(folder / name)) return folder / name;
  return std::nullopt;
}

support::Result<std::vector<SkillEntry>> scan_skills_dir(const std::filesystem::path& folder, const std::string& source,
                                                         const std::string& scope) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::vector<SkillEntry>{};
  auto names = TRY(entry_names(folder));
  // std::string compares bytes as unsigned, the shorter prefix first.
  std::stable_sort(names.begin(), names.end());

  std::vector<SkillEntry> out;
  // A file that cannot be read is listed with its error: the others still
  // show, and it can be seen and removed.
  auto add = [&](const std::filesystem::path& file, bool enabled) {
    auto entry = parse_skill_file(file, source, scope, enabled);
    out.push_back(entry ? std::move(*entry) : unreadable_skill_entry(file, source, scope, enabled, entry.error()));
  };
  for (const auto& name : names) {
    // A removal's staging folder may hold the skill file for a moment (or
    // for good, after a quit then): it is no skill.
    if (is_staging_name(name)) continue;
    auto path = folder / name;
    if (is_dir(path)) {
      if (auto file = folder_skill_file(path)) add(*file, file->filename() == "SKILL.md");
      continue;
    }
    // A FIFO, socket or device is never opened: a FIFO would block for good.
    if (is_special(path) || !support::is_valid_utf8(name)) continue;
    if (name.ends_with(".md"))
      add(path, true);
    else if (name.ends_with(".md.disabled"))
      add(path, false);
  }
  return out;
}

support::Result<std::vector<SkillEntry>> list_skills(platform::App& app) {
  std::vector<SkillEntry> all;
  for (const auto& root : skill_roots(app)) {
    auto found = TRY(scan_skills_dir(root.folder, root.source, root.scope));
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return all;
}

}  // namespace skill_config
