#include "app_updates/installer.h"

#include "platform/api/executable.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "support/random.h"
#include "support/tar_unpack.h"

namespace app_updates {
namespace fs = std::filesystem;

namespace {

std::mutex g_tree_mutex;
std::optional<fs::path> g_tree_for_testing;

std::string random_suffix() {
  unsigned char bytes[6];
  support::random_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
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

support::Status unpack_package(std::string_view tarball, const fs::path& dest) {
  auto unpacked = support::unpack_tar_gz(tarball, dest);
  if (!unpacked) return support::fail(fmt::format("cannot unpack the update package: {}", unpacked.error()));
  return {};
}

support::Status install_package(std::string_view tarball, const fs::path& tree_in, const InstallOptions& options) {
  auto rename_fn = options.rename_fn ? options.rename_fn : [](const char* a, const char* b) { return ::rename(a, b); };
  fs::path tree = tree_in.lexically_normal();
  if (!tree.has_filename()) tree = tree.parent_path();
  struct stat st{};
  if (::stat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return support::fail(fmt::format("the install folder {} is missing", tree.string()));

  // A build folder has the install tree's shape; replacing it would throw
  // away the developer's build.
  if (::access((tree / "CMakeCache.txt").c_str(), F_OK) == 0)
    return support::fail(fmt::format("{} is a build folder, not an install tree", tree.string()));

  std::string suffix = random_suffix();
  fs::path staging = tree.parent_path() / (tree.filename().string() + ".update-" + suffix);
  fs::path backup = tree.parent_path() / (tree.filename().string() + ".previous-" + suffix);
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };

  TRY(unpack_package(tarball, staging));

  fs::path exe = staging / "bin" / "tavo-rizo";
  struct stat exe_st{};
  if (::lstat(exe.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode) || (exe_st.st_mode & S_IXUSR) == 0) {
    drop_staging();
    return support::fail("the update package has no executable bin/tavo-rizo");
  }

  if (rename_fn(tree.c_str(), backup.c_str()) != 0) {
    int err = errno;
    drop_staging();
    return support::fail(fmt::format("cannot move the current installation aside: {}", support::os_error_text(err)));
  }
  if (rename_fn(staging.c_str(), tree.c_str()) != 0) {
    int err = errno;
    std::string text = fmt::format("cannot move the new installation into place: {}", support::os_error_text(err));
    if (::rename(backup.c_str(), tree.c_str()) != 0) {
      // Leave both folders for the user; say where the old one is.
      text += fmt::format("; the previous installation was left at {}: {}", backup.string(),
                          support::os_error_text(errno));
    } else {
      drop_staging();
    }
    return support::fail(text);
  }
  std::error_code ec;
  fs::remove_all(backup, ec);
  if (ec) std::fprintf(stderr, "[update] previous installation not removed: %s\n", ec.message().c_str());
  return {};
}

}  // namespace app_updates
