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

#include "skill_config/skill_files.h"
#include "skill_config/skill_roots.h"
#include "support/console.h"
#include "support/files.h"
#include "support/random.h"

namespace skill_config {
namespace fs = std::filesystem;

namespace {

constexpr size_t kSuffixLength = 16;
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
// what is left is still provably ours and a later sweep finishes it.
void remove_marked(int fd, const fs::path& folder, const std::string& mark) {
  auto failed = [&](const std::string& why) {
    support::write_stderr_line(fmt::format("[skills] {} not removed: {}", folder.string(), why));
  };
  auto names = names_in(fd);
  if (!names) return failed(names.error());
  for (const auto& name : *names) {
    if (name == mark) continue;
    if (auto removed = remove_entry_at(fd, name); !removed) return failed(removed.error());
  }
  if (::unlinkat(fd, mark.c_str(), 0) != 0 && errno != ENOENT)
    return failed(support::os_error_text(errno));
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) failed(support::os_error_text(errno));
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_staged_hook;

}  // namespace

support::Result<std::unique_ptr<SkillStaging>> SkillStaging::create(const fs::path& beside, const StagingKind& kind) {
  // Private: a half-copied or half-deleted skill is nobody else's to read or
  // change.
  fs::path folder = beside / staging_name(kind);
  if (::mkdir(folder.c_str(), 0700) != 0) return support::fail(support::os_error_text(errno));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ::rmdir(folder.c_str());
    return support::fail(support::os_error_text(err));
  }
  // From here on the destructor removes the folder.
  std::unique_ptr<SkillStaging> staging(new SkillStaging(folder, fd, kind));
  // Locked before it is marked: a sweep that finds the mark finds the lock
  // held, and one that came first saw no mark and left the folder alone.
  if (flock_retrying(fd, LOCK_EX) != 0) return support::fail(support::os_error_text(errno));
  auto mark = support::create_file_at(fd, std::string(kind.mark), 0600);
  if (!mark) return support::fail(mark.error());
  TRY(support::write_all(mark->get(), kind.mark_text));
  return staging;
}

SkillStaging::~SkillStaging() {
  remove_marked(fd_, folder_, std::string(kind_.mark));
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

std::expected<void, int> SkillStaging::take(const fs::path& source) const {
  if (int err = rename_no_replace(source, skill_path()); err != 0) return std::unexpected(err);
  return {};
}

void remove_staging_leftovers(const fs::path& beside) {
  int beside_fd = ::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (beside_fd < 0) return;
  auto names = names_in(beside_fd);
  ::close(beside_fd);
  if (!names) return;
  for (const auto& name : *names) {
    auto kind = staging_kind(name);
    if (!kind) continue;
    const fs::path folder = beside / name;
    const std::string mark_name(kind->mark);
    // A link of that name is refused here: only a real folder is ours.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat mark {};
    // Locked: an import or a removal is using it. Unmarked: not provably ours.
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(fd, mark_name.c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode))
      remove_marked(fd, folder, mark_name);
    ::close(fd);
  }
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
