/*
 * Low-level file work for skills on Linux: copying a file (a clone first, otherwise a byte copy),
 * copying a folder tree, renaming without replacing, and deleting a tree through open folder
 * descriptors. Deletion recurses between remove_entry_shown and clear_dir_at and opens each
 * subfolder with open_folder_at, so no link is followed and no other mount is entered. A path text
 * for messages is carried down the recursion. Deletion keeps the first failure and goes on; folder
 * copying stops at the first failure.
 */
#include "skill_config/skill_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "skill_config/path_parts.h"
#include "support/files.h"

namespace skill_config {
namespace {

support::Status copy_bytes(int in, int out, std::uint64_t& copied) {
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time; EINTR retries the call, and short writes resume at the offset
    // reached.
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::os_error_text(errno));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return support::fail(support::os_error_text(errno));
      }
      off += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

// Closes the descriptor when it goes out of scope, unless release() handed it back. copy_file
// releases its output only so it can check the close's own error.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

support::Status remove_entry_shown(int dirfd, const std::string& name, const std::string& shown);

// Deletes everything inside the open folder `dirfd` (taken over), going on
// past failures; the error names the first entry that stayed, as `shown`
// (the folder's path in messages) joined with its name.
support::Status clear_dir_at(int dirfd, const std::string& shown) {
  auto failed = [&](int err) { return support::fail(fmt::format("{}: {}", shown, support::os_error_text(err))); };
  // fdopendir takes the descriptor over, so closedir closes dirfd later. When fdopendir fails, the
  // descriptor is still open and is closed here.
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    int err = errno;
    ::close(dirfd);
    return failed(err);
  }
  support::Status result;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      // A read error is reported only if no entry failed before, so the first error is the one
      // kept.
      if (errno != 0 && result) result = failed(errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Entries are removed while the folder is being read, and a failure does not stop the loop.
    auto removed = remove_entry_shown(dirfd, name, shown + "/" + support::utf8_lossy(name));
    if (!removed && result) result = removed;
  }
  ::closedir(dir);
  return result;
}

support::Status remove_entry_shown(int dirfd, const std::string& name, const std::string& shown) {
  auto failed = [&](int err) { return support::fail(fmt::format("{}: {}", shown, support::os_error_text(err))); };
  // The entry is tried first as a file or link. ENOENT means it is already gone, which counts as
  // done.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_error = errno;
  // Linux reports EISDIR for a folder; EPERM, which POSIX allows for one, is tried as a folder
  // too, and open_folder_at decides.
  if (unlink_error != EISDIR && unlink_error != EPERM) return failed(unlink_error);
  int sub = open_folder_at(dirfd, name);
  if (sub < 0) {
    // Not a folder after all (an immutable file, a link): the unlink's
    // error stands. A mount point is busy, and is not entered.
    if (errno == ENOTDIR || errno == ELOOP) return failed(unlink_error);
    // EXDEV from open_folder_at means a mount point, reported as EBUSY, as rmdir would.
    return failed(errno == EXDEV ? EBUSY : errno);
  }
  // clear_dir_at takes sub and closes it. The folder itself is removed only when everything in it
  // was; otherwise TRY returns that failure.
  TRY(clear_dir_at(sub, shown));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed(errno);
  return {};
}

}  // namespace

int open_folder_at(int dirfd, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // RESOLVE_NO_XDEV refuses crossing into any mount, bind mounts of the same file system included.
  // RESOLVE_NO_SYMLINKS and O_NOFOLLOW refuse links.
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // Only ENOSYS falls back; any other error is returned with errno as openat2 set it.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel before openat2 (or a filter that hides it): a bind mount of
  // the same file system shows only as a mount root.
  int sub = ::openat(dirfd, name.c_str(), static_cast<int>(how.flags));
  if (sub < 0) return -1;
  struct statx inner {};
  struct stat outer {};
  if (::statx(sub, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &inner) != 0 || ::fstat(dirfd, &outer) != 0) {
    int err = errno;
    ::close(sub);
    errno = err;
    return -1;
  }
  // The mount-root attribute counts only when the mask says the kernel reports it.
  const bool mount_root =
      (inner.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (inner.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  // A device that differs from the parent's also marks another mount. In both cases the descriptor
  // is closed and the result is EXDEV.
  if (mount_root || makedev(inner.stx_dev_major, inner.stx_dev_minor) != outer.st_dev) {
    ::close(sub);
    errno = EXDEV;
    return -1;
  }
  return sub;
}

support::Status remove_entry_at(int dirfd, const std::string& name) {
  return remove_entry_shown(dirfd, name, support::utf8_lossy(name));
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

support::Result<std::uint64_t> copy_file(std::filesystem::path source, const std::filesystem::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return support::fail(support::os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return support::fail(support::os_error_text(errno));
  // The type is checked on the open descriptor, so the file copied is the one that was checked.
  if (!S_ISREG(st.st_mode)) return support::fail("the source path is not a regular file");
  const mode_t perms = st.st_mode & 07777;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms));
  if (out.get() < 0) return support::fail(support::os_error_text(errno));
  // The bits are set again because open's mode is masked by the umask and ignored for an existing
  // target.
  if (::fchmod(out.get(), perms) != 0) return support::fail(support::os_error_text(errno));
  std::uint64_t copied = 0;
  // FICLONE shares the source's blocks where the file system allows it, and the count is then the
  // size fstat gave. On any failure, bytes are copied into the same, already truncated target.
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    copied = static_cast<std::uint64_t>(st.st_size);
  } else {
    TRY(copy_bytes(in.get(), out.get(), copied));
  }
  // The output is released from Fd so that close's error can be reported; the input closes in its
  // destructor.
  if (::close(out.release()) != 0) return support::fail(support::os_error_text(errno));
  return copied;
}

namespace detail {

support::Status copy_skill_folder(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const std::filesystem::path& shown_target) {
  // mkdir fails with EEXIST on an existing target, so a copy never merges into a folder that is
  // already there. The mode 0777 is trimmed by the umask.
  if (::mkdir(target.c_str(), 0777) != 0)
    return support::fail(
        fmt::format("创建技能目录 {} 失败: {}", path_text(shown_target), support::os_error_text(errno)));

  DIR* dir = ::opendir(source.c_str());
  if (!dir)
    return support::fail(
        fmt::format("读取导入目录 {} 失败: {}", path_text(source), support::os_error_text(errno)));
  support::Status result;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) result = support::fail(fmt::format("读取导入目录失败: {}", support::os_error_text(errno)));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    auto from = source / name;
    auto to = target / name;
    unsigned char type = ent->d_type;
    // Some file systems give no type in readdir. lstat supplies it without following links, and
    // any other kind stays unknown and is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) {
        result = support::fail(fmt::format("读取文件类型失败: {}", support::os_error_text(errno)));
        break;
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // Subfolders recurse with the shown path extended, so messages name the place the user will
      // see.
      if (auto copied = copy_skill_folder(from, to, shown_target / name); !copied) {
        result = copied;
        break;
      }
    } else if (type == DT_REG) {
      if (auto copied = skill_config::copy_file(from, to); !copied) {
        result = support::fail(fmt::format("复制 {} 失败: {}", path_text(from), copied.error()));
        break;
      }
    }
    // Links, whatever they point to, and special files are left out.
  }
  ::closedir(dir);
  return result;
}

}  // namespace detail

support::Status copy_skill_folder(const std::filesystem::path& source, const std::filesystem::path& target) {
  return detail::copy_skill_folder(source, target, target);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE lets the kernel itself refuse with EEXIST when the name is taken.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the flag or the call is unsupported. Any other error, EEXIST included,
  // is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse by itself: look first.
  struct stat st {};
  // lstat also sees a dangling link, so any entry at `to` counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace skill_config
