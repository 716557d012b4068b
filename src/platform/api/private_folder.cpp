/*
 * Lists the folders a private per-run folder may go in, and makes one after checking that no other
 * user can swap it out. Each folder is recorded in a list guarded by a mutex, and a later call
 * from any thread removes them all.
 */
#include "platform/api/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace platform {

std::vector<FolderParent> private_folder_parents(const char* runtime_dir, const char* tmp_dir) {
  std::vector<FolderParent> parents;
  // An unset or empty runtime variable is skipped, and the temporary folder always comes last, so
  // the list is never empty.
  if (runtime_dir && *runtime_dir) parents.push_back({runtime_dir, "运行时文件夹"});
  parents.push_back({tmp_dir && *tmp_dir ? tmp_dir : "/tmp", "临时文件夹"});
  return parents;
}

support::Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  if (!parent.is_absolute()) return support::fail("不是绝对路径");
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return support::fail(support::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return support::fail("不是文件夹");
  // Another user could rename our folder away and put one of theirs in its place.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return support::fail("属于其他用户");
  // A parent writable by group or others passes only with the sticky bit, which keeps other users
  // from renaming or removing our entry.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return support::fail("其他用户可以写入，且没有设置粘滞位");
  std::string name = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's inside name's own buffer, which is why name is a mutable string.
  if (!::mkdtemp(name.data())) return support::fail(support::os_error_text(errno));
  return std::filesystem::path(name);
}

namespace {

std::mutex g_run_folders_mutex;
std::vector<std::filesystem::path> g_run_folders;

}  // namespace

void remove_when_the_run_ends(const std::filesystem::path& folder) {
  std::lock_guard lock(g_run_folders_mutex);
  g_run_folders.push_back(folder);
}

void remove_the_runs_folders() {
  std::lock_guard lock(g_run_folders_mutex);
  for (const auto& folder : g_run_folders) {
    std::error_code ec;
    // Errors are dropped so that one folder that cannot be removed does not stop the rest; the
    // clear below makes a repeated call do nothing.
    std::filesystem::remove_all(folder, ec);
  }
  g_run_folders.clear();
}

}  // namespace platform
