#include "skill_config/import_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skill_config/skill_files.h"
#include "skill_config/skill_roots.h"
#include "support/console.h"
#include "support/files.h"
#include "support/random.h"

namespace skill_config {
namespace fs = std::filesystem;

namespace {

constexpr size_t kSuffixLength = 16;
constexpr std::string_view kMarkText = "Tavo Rizo: a skill import in progress or cut short\n";

std::string staging_name() {
  unsigned char bytes[kSuffixLength / 2];
  support::random_bytes(bytes, sizeof bytes);
  std::string name(kImportStagingPrefix);
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kImportStagingPrefix)) return false;
  name.remove_prefix(kImportStagingPrefix.size());
  if (name.size() != kSuffixLength) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int flock_retrying(int fd, int how) {
  int r;
  do r = ::flock(fd, how);
  while (r != 0 && errno == EINTR);
  return r;
}

// The names in an open folder. The error is the OS error text.
support::Result<std::vector<std::string>> names_in(int fd) {
  int list = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return support::fail(support::os_error_text(errno));
  DIR* dir = ::fdopendir(list);
  if (!dir) {
    int err = errno;
    ::close(list);
    return support::fail(support::os_error_text(err));
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      err = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return support::fail(support::os_error_text(err));
  return names;
}

// Empties a marked staging folder (open as `fd`), then removes its mark and
// the folder. A removal cut short leaves the mark, so that what is left is
// still provably ours and a later sweep finishes it.
void remove_marked(int fd, const fs::path& folder) {
  auto failed = [&](const std::string& why) {
    support::write_stderr_line(fmt::format("[skills] {} not removed: {}", folder.string(), why));
  };
  auto names = names_in(fd);
  if (!names) return failed(names.error());
  for (const auto& name : *names) {
    if (name == kImportMarkName) continue;
    if (auto removed = remove_entry_at(fd, name); !removed) return failed(removed.error());
  }
  if (::unlinkat(fd, std::string(kImportMarkName).c_str(), 0) != 0 && errno != ENOENT)
    return failed(support::os_error_text(errno));
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) failed(support::os_error_text(errno));
}

}  // namespace

support::Result<std::unique_ptr<ImportStaging>> ImportStaging::create(const fs::path& global) {
  // Private: a half-copied skill is nobody else's to read or change.
  fs::path folder = global / staging_name();
  if (::mkdir(folder.c_str(), 0700) != 0) return support::fail(support::os_error_text(errno));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::rmdir(folder.c_str());
    return support::fail(support::os_error_text(err));
  }
  // From here on the destructor removes the folder.
  std::unique_ptr<ImportStaging> staging(new ImportStaging(folder, fd));
  // Locked before it is marked: a sweep that finds the mark finds the lock
  // held, and one that came first saw no mark and left the folder alone.
  if (flock_retrying(fd, LOCK_EX) != 0) return support::fail(support::os_error_text(errno));
  auto mark = support::create_file_at(fd, std::string(kImportMarkName), 0600);
  if (!mark) return support::fail(mark.error());
  TRY(support::write_all(mark->get(), kMarkText));
  return staging;
}

ImportStaging::~ImportStaging() {
  remove_marked(fd_, folder_);
  ::close(fd_);
}

std::expected<void, int> ImportStaging::place(const fs::path& target) const {
  const fs::path staged = skill_path();
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  // A file system without that rename (NFS, for one). A file is linked,
  // which never replaces; a folder is renamed, which refuses a file, a link
  // or a folder with anything in it at the target, so at most an empty
  // folder made since the check is replaced.
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::link(staged.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  if (::lstat(target.c_str(), &st) == 0) return std::unexpected(EEXIST);
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return std::unexpected(errno == ENOTEMPTY || errno == ENOTDIR ? EEXIST : errno);
  return {};
}

void remove_import_leftovers(const fs::path& global) {
  int global_fd = ::open(global.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (global_fd < 0) return;
  auto names = names_in(global_fd);
  ::close(global_fd);
  if (!names) return;
  for (const auto& name : *names) {
    if (!is_staging_name(name)) continue;
    const fs::path folder = global / name;
    // A link of that name is refused here: only a real folder is ours.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat mark {};
    // Locked: an import is using it. Unmarked: not provably ours.
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(fd, std::string(kImportMarkName).c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(mark.st_mode))
      remove_marked(fd, folder);
    ::close(fd);
  }
}

void remove_import_leftovers_at_start(platform::App& app) { remove_import_leftovers(global_skills_dir(app)); }

}  // namespace skill_config
