#include "app_updates/installer.h"

#include "platform/api/executable.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/random.h"
#include "support/tar_unpack.h"

namespace app_updates {
namespace fs = std::filesystem;

namespace {

std::mutex g_tree_mutex;
std::optional<fs::path> g_tree_for_testing;

constexpr std::string_view kStagingInfix = ".update-";
constexpr size_t kSuffixLength = 12;

std::string random_suffix() {
  unsigned char bytes[kSuffixLength / 2];
  support::random_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool is_staging_name(std::string_view name, std::string_view tree_name) {
  if (!name.starts_with(tree_name)) return false;
  name.remove_prefix(tree_name.size());
  if (!name.starts_with(kStagingInfix)) return false;
  name.remove_prefix(kStagingInfix.size());
  if (name.size() != kSuffixLength) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Writes the mark into a folder, replacing whatever stands at its name.
support::Status write_mark(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder / kInstallMarkName, ec);
  int fd = ::open((folder / kInstallMarkName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return support::fail(fmt::format("cannot mark the new installation: {}", support::os_error_text(errno)));
  auto written = support::write_all(fd, kInstallMarkText);
  ::close(fd);
  return written;
}

// Flushes a folder (its entries) to the disk.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int exchange(const char* staged, const char* tree) {
  return ::renameat2(AT_FDCWD, staged, AT_FDCWD, tree, RENAME_EXCHANGE);
}

// An open staging folder, locked for as long as this lives, so that a
// program starting meanwhile does not take it for a leftover.
class StagingLock {
 public:
  explicit StagingLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~StagingLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;
  // Exclusive; without waiting when `wait` is false.
  bool lock(bool wait) { return fd_ >= 0 && ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Removes a marked tree, its mark last: a removal cut short leaves a folder
// that is still provably ours, so the next attempt finishes it.
void remove_marked_tree(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kInstallMarkName) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
  ::unlink((folder / kInstallMarkName).c_str());
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "[update] %s not removed: %s\n", folder.c_str(), support::os_error_text(errno).c_str());
}

}  // namespace

support::Result<fs::path> current_install_tree() {
  {
    std::lock_guard lock(g_tree_mutex);
    if (g_tree_for_testing) return *g_tree_for_testing;
  }
  const fs::path& exe = platform::executable_path();
  if (exe.empty()) return support::fail("cannot find the running program");
  return exe.parent_path().parent_path();
}

void set_install_tree_for_testing(std::optional<fs::path> tree) {
  std::lock_guard lock(g_tree_mutex);
  g_tree_for_testing = std::move(tree);
}

support::Status check_install_tree(const fs::path& tree) {
  struct stat st{};
  if (::lstat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return support::fail(fmt::format("the install folder {} is missing", tree.string()));
  struct stat mark_st{};
  if (::lstat((tree / kInstallMarkName).c_str(), &mark_st) != 0 || !S_ISREG(mark_st.st_mode))
    return support::fail(fmt::format(
        "{} is not a folder the installer made (it has no {} file); only such a folder is replaced by an update",
        tree.string(), kInstallMarkName));
  return {};
}

namespace {

// Opens the tarball for reading: from memory or from the package file.
using support::ArchiveOpener;

ArchiveOpener from_memory(std::string_view tarball) {
  return [tarball](archive* in) { return archive_read_open_memory(in, tarball.data(), tarball.size()); };
}

ArchiveOpener from_file(const PackageFile& package) {
  return [fd = package.fd()](archive* in) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return ARCHIVE_FATAL;
    return archive_read_open_fd(in, fd, 1 << 16);
  };
}

// Unpacks into `dest`, an existing empty folder.
support::Status unpack_into(const ArchiveOpener& open, const fs::path& dest) {
  auto status = support::unpack_tar_gz(open, dest);
  if (!status) return support::fail(fmt::format("cannot unpack the update package: {}", status.error()));
  return {};
}

}  // namespace

support::Status unpack_package(std::string_view tarball, const fs::path& dest) {
  if (::mkdir(dest.c_str(), 0755) != 0)
    return support::fail(fmt::format("cannot create {}: {}", dest.string(), support::os_error_text(errno)));
  auto status = unpack_into(from_memory(tarball), dest);
  if (!status) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return status;
}

void remove_update_leftovers(const fs::path& tree_in) {
  fs::path tree = tree_in.lexically_normal();
  if (!tree.has_filename()) tree = tree.parent_path();
  const std::string tree_name = tree.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(tree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& leftover = it->path();
    if (!is_staging_name(leftover.filename().string(), tree_name)) continue;
    if (!check_install_tree(leftover)) continue;  // not provably ours
    StagingLock held(leftover);
    if (!held.lock(false)) continue;  // an install is using it
    remove_marked_tree(leftover);
  }
}

void remove_update_leftovers_at_start() {
  auto tree = current_install_tree();
  if (tree && check_install_tree(*tree)) remove_update_leftovers(*tree);
}

namespace {

support::Status install_from(const ArchiveOpener& open, const fs::path& tree_in, const InstallOptions& options) {
  auto exchange_fn = options.exchange_fn ? options.exchange_fn : exchange;
  fs::path tree = tree_in.lexically_normal();
  if (!tree.has_filename()) tree = tree.parent_path();
  TRY(check_install_tree(tree));
  remove_update_leftovers(tree);

  // The staging folder carries the mark from the start, so that whatever an
  // interruption leaves of it is provably ours and can be removed later.
  fs::path staging = tree.parent_path() / (tree.filename().string() + std::string(kStagingInfix) + random_suffix());
  if (::mkdir(staging.c_str(), 0755) != 0)
    return support::fail(fmt::format("cannot create {}: {}", staging.string(), support::os_error_text(errno)));
  StagingLock held(staging);
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  if (!held.lock(true)) {
    int err = errno;
    drop_staging();
    return support::fail(fmt::format("cannot lock {}: {}", staging.string(), support::os_error_text(err)));
  }
  auto staged = write_mark(staging);
  if (staged) staged = unpack_into(open, staging);
  // The package may hold a file of that name; the mark is the installer's.
  if (staged) staged = write_mark(staging);
  if (!staged) {
    drop_staging();
    return staged;
  }

  fs::path exe = staging / "bin" / "tavo-rizo";
  struct stat exe_st{};
  if (::lstat(exe.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode) || (exe_st.st_mode & S_IXUSR) == 0) {
    drop_staging();
    return support::fail("the update package has no executable bin/tavo-rizo");
  }

  // The new tree is on the disk before it takes the old one's place; the
  // exchange then leaves one whole tree at the tree's name at every moment.
  ::syncfs(held.fd());
  if (exchange_fn(staging.c_str(), tree.c_str()) != 0) {
    int err = errno;
    drop_staging();
    return support::fail(fmt::format("cannot swap in the new installation: {}", support::os_error_text(err)));
  }
  sync_folder(tree.parent_path());
  // The old tree now stands at the staging name.
  remove_marked_tree(staging);
  return {};
}

}  // namespace

support::Status install_package(std::string_view tarball, const fs::path& tree, const InstallOptions& options) {
  return install_from(from_memory(tarball), tree, options);
}

support::Status install_package(const PackageFile& package, const fs::path& tree, const InstallOptions& options) {
  return install_from(from_file(package), tree, options);
}

}  // namespace app_updates
