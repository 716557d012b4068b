#include "support/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace support {
namespace {

// Each round takes the lock or finds the name given to another file under
// it; a name that keeps changing is another program's doing.
constexpr int kLockRounds = 8;

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// Whether some process holds a lock on the inode, as /proc/locks says. When
// that cannot be read the answer is yes: a lock is never broken on a guess.
// Only the inode number is compared, since stacked file systems name another
// device there than stat does.
bool inode_locked(ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) return true;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      // The file is the one field of the form "<major>:<minor>:<inode>".
      auto last = field.rfind(':');
      if (last == std::string::npos || field.find(':') == last) continue;
      unsigned long long number = 0;
      auto [end, error] = std::from_chars(field.data() + last + 1, field.data() + field.size(), number);
      if (error == std::errc() && end == field.data() + field.size() && number == inode) return true;
      break;
    }
  }
  return false;
}

// A new empty file of ours renamed over the name: a link there is replaced
// as a link, never followed.
Status put_fresh_lock_file(int dir_fd, const std::string& name) {
  std::string temp = fmt::format("{}.{}.new", name, ::getpid());
  ::unlinkat(dir_fd, temp.c_str(), 0);  // left by an ended process of the same id
  auto fd = TRY(create_file_at(dir_fd, temp, 0600));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(os_error_text(error));
  }
  return {};
}

// Replaces what is at the name unless a process holds a lock on it (true).
// Done under a lock on the folder itself, so that two processes never
// replace each other's fresh files.
Result<bool> replace_unless_held(int dir_fd, const std::string& name) {
  UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(os_error_text(errno));
  while (::flock(folder.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error_text(errno));
  }
  if (own_regular_file(st)) return false;  // replaced meanwhile
  if (S_ISDIR(st.st_mode)) {
    // Only an empty one: what a folder holds is not ours to judge.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(os_error_text(errno));
    return false;
  }
  if (!S_ISLNK(st.st_mode) && inode_locked(st.st_ino)) return true;
  TRY(put_fresh_lock_file(dir_fd, name));
  return false;
}

}  // namespace

Result<std::variant<FileLock, LockHeld>> take_file_lock(int dir_fd, const std::string& name, LockWait wait) {
  for (int round = 0; round < kLockRounds; ++round) {
    struct stat seen {};
    if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!own_regular_file(seen)) {
        if (TRY(replace_unless_held(dir_fd, name))) return LockHeld{true};
        continue;
      }
    } else if (errno != ENOENT) {
      return fail(os_error_text(errno));
    }
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      int error = errno;
      // Something else took the name meanwhile: look again.
      if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && !own_regular_file(seen)) continue;
      return fail(os_error_text(error));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail(os_error_text(errno));
    if (!own_regular_file(opened)) continue;
    const int how = LOCK_EX | (wait == LockWait::No ? LOCK_NB : 0);
    while (::flock(fd.get(), how) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return LockHeld{false};
      return fail(os_error_text(errno));
    }
    // The name may have gone to a fresh file while this one was locked.
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
        now.st_ino == opened.st_ino)
      return FileLock(std::move(fd));
  }
  return fail("the lock file keeps being replaced");
}

}  // namespace support
