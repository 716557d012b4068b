#include "skill_config/skill_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skill_config/path_parts.h"
#include "skill_config/skill_files.h"
#include "skill_config/skill_roots.h"
#include "support/console.h"
#include "support/files.h"
#include "support/random.h"

namespace skill_config {
namespace fs = std::filesystem;

namespace {

constexpr size_t kSuffixLength = 16;
// Tries at a fresh staging name before giving up.
constexpr int kAttempts = 8;
constexpr StagingKind kKinds[] = {kImportStaging, kRemovalStaging};

std::string staging_name(const StagingKind& kind) {
  unsigned char bytes[kSuffixLength / 2];
  support::random_bytes(bytes, sizeof bytes);
  std::string name(kind.prefix);
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

// The kind whose staging name this is, if any.
std::optional<StagingKind> staging_kind(std::string_view name) {
  for (const auto& kind : kKinds) {
    if (!name.starts_with(kind.prefix)) continue;
    std::string_view suffix = name.substr(kind.prefix.size());
    if (suffix.size() != kSuffixLength) return std::nullopt;
    for (char c : suffix)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return kind;
  }
  return std::nullopt;
}

// The same object: a folder opened, then found again at a name.
bool same_object(int fd, int dirfd, const std::string& name) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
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

// Empties a staging folder (open as `fd`) marked with `mark`, then removes
// the mark and the folder. A deletion cut short leaves the mark, so that
// what is left is still provably ours and a later sweep finishes it. The
// error names the first entry that stayed.
support::Status remove_marked(int fd, const fs::path& folder, const std::string& mark) {
  auto failed = [&](const fs::path& what, int err) {
    return support::fail(fmt::format("{}: {}", path_text(what), support::os_error_text(err)));
  };
  auto names = names_in(fd);
  if (!names) return support::fail(fmt::format("{}: {}", path_text(folder), names.error()));
  support::Status result;
  for (const auto& name : *names) {
    if (name == mark) continue;
    if (auto removed = remove_entry_at(fd, name); !removed && result)
      result = support::fail(fmt::format("{}/{}", path_text(folder), removed.error()));
  }
  if (!result) return result;
  if (::unlinkat(fd, mark.c_str(), 0) != 0 && errno != ENOENT) return failed(folder / mark, errno);
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return failed(folder, errno);
  return {};
}

void tell_not_removed(const fs::path& folder, const std::string& why) {
  support::write_stderr_line(fmt::format("[skills] {} not removed: {}", folder.string(), why));
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_staged_hook;

}  // namespace

bool is_staging_name(std::string_view name) { return staging_kind(name).has_value(); }

support::Result<std::unique_ptr<SkillStaging>> SkillStaging::create(const fs::path& beside, const StagingKind& kind) {
  // A sweep may take the new folder for a leftover while it is empty and
  // not yet locked: then it is made again under another name.
  for (int attempt = 1;; ++attempt) {
    // Private: a half-copied skill is nobody else's to read or change.
    fs::path folder = beside / staging_name(kind);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < kAttempts) continue;
      return support::fail(support::os_error_text(errno));
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT && attempt < kAttempts) continue;
      ::rmdir(folder.c_str());
      return support::fail(support::os_error_text(err));
    }
    // Locked before it is marked: a sweep that finds the mark finds the lock
    // held, and one that came first saw no mark and left the folder alone,
    // or removed it while empty, which the check below sees.
    if (flock_retrying(fd, LOCK_EX) != 0) {
      int err = errno;
      ::close(fd);
      ::rmdir(folder.c_str());
      return support::fail(support::os_error_text(err));
    }
    int beside_fd = ::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool still_there = beside_fd >= 0 && same_object(fd, beside_fd, folder.filename());
    if (beside_fd >= 0) ::close(beside_fd);
    if (!still_there) {
      ::close(fd);
      if (attempt < kAttempts) continue;
      return support::fail(support::os_error_text(ENOENT));
    }
    // From here on the destructor removes the folder.
    std::unique_ptr<SkillStaging> staging(new SkillStaging(folder, fd, kind));
    auto mark = support::create_file_at(fd, std::string(kind.mark), 0600);
    if (!mark) return support::fail(mark.error());
    TRY(support::write_all(mark->get(), kind.mark_text));
    return staging;
  }
}

support::Result<std::unique_ptr<SkillStaging>> SkillStaging::take_over(const fs::path& skill, const StagingKind& kind) {
  const fs::path beside = skill.parent_path();
  const std::string name = skill.filename();
  const std::string mark(kind.mark);
  int beside_fd = ::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (beside_fd < 0) return support::fail(support::os_error_text(errno));
  int fd = open_folder_at(beside_fd, name);
  if (fd < 0) {
    int err = errno == EXDEV ? EBUSY : errno;  // a mount point: rename would say so
    ::close(beside_fd);
    return support::fail(support::os_error_text(err));
  }
  auto give_up = [&](int err) {
    ::close(fd);
    ::close(beside_fd);
    return support::fail(support::os_error_text(err));
  };
  // Locked before it takes a staging name: no sweep touches it from then on.
  if (flock_retrying(fd, LOCK_EX) != 0) return give_up(errno);
  // Renamed first, marked second. In between, a staging name holding the
  // skill file: listed nowhere and refusing no import of the same name, and,
  // left by a quit there, kept as a folder of that name with no mark is.
  std::string staged;
  for (int attempt = 1;; ++attempt) {
    staged = staging_name(kind);
    int err = rename_no_replace(skill, beside / staged);
    if (err == 0) break;
    if (err != EEXIST || attempt == kAttempts) return give_up(err);
  }
  if (!same_object(fd, beside_fd, staged)) {
    // Another folder took the skill's name between the open and the rename:
    // it goes back, untouched.
    (void)rename_no_replace(beside / staged, skill);
    return give_up(ESTALE);
  }
  // The mark is made of what the skill holds: its skill file, renamed.
  int err = ENOENT;
  for (const char* file : {"SKILL.md", "SKILL.md.disabled"}) {
    err = ::renameat(fd, file, fd, mark.c_str()) == 0 ? 0 : errno;
    if (err != ENOENT) break;
  }
  if (err != 0) {
    // Still whole: the skill takes its name back.
    (void)rename_no_replace(beside / staged, skill);
    return give_up(err);
  }
  ::close(beside_fd);
  return std::unique_ptr<SkillStaging>(new SkillStaging(beside / staged, fd, kind));
}

support::Status SkillStaging::remove() {
  removed_ = true;
  return remove_marked(fd_, folder_, std::string(kind_.mark));
}

SkillStaging::~SkillStaging() {
  if (!removed_)
    if (auto removed = remove(); !removed) tell_not_removed(folder_, removed.error());
  ::close(fd_);
}

std::expected<void, int> SkillStaging::place(const fs::path& target) const {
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

void remove_staging_leftovers(const fs::path& beside) {
  int beside_fd = ::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (beside_fd < 0) return;
  auto names = names_in(beside_fd);
  if (!names) {
    ::close(beside_fd);
    return;
  }
  for (const auto& name : *names) {
    auto kind = staging_kind(name);
    if (!kind) continue;
    const fs::path folder = beside / name;
    const std::string mark_name(kind->mark);
    // A link or a mount point of that name is refused here: only a real
    // folder of this file system is ours.
    int fd = open_folder_at(beside_fd, name);
    if (fd < 0) continue;
    // Locked: an import or a removal is using it.
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat mark {};
      if (::fstatat(fd, mark_name.c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode)) {
        if (auto removed = remove_marked(fd, folder, mark_name); !removed) tell_not_removed(folder, removed.error());
      } else if (auto inside = names_in(fd); inside && inside->empty()) {
        // Empty: a deletion cut short after its mark. Anything else unmarked
        // is not provably ours.
        ::unlinkat(beside_fd, name.c_str(), AT_REMOVEDIR);
      }
    }
    ::close(fd);
  }
  ::close(beside_fd);
}

void remove_staging_leftovers_at_start(platform::App& app) {
  // A removal stages beside the skill it removes, in any root.
  for (const auto& root : skill_roots(app)) remove_staging_leftovers(root.folder);
}

namespace detail {

void set_staged_hook_for_testing(std::function<void(const fs::path& staged)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_staged_hook = std::move(hook);
}

void run_staged_hook(const fs::path& staged) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_staged_hook;
  }
  if (hook) hook(staged);
}

}  // namespace detail

}  // namespace skill_config
