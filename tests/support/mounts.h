#pragma once
// Mounts and immutable files that a test makes (root only), undone at the end
// wherever the test's subject moved them: every mount below a folder is
// detached, every file below it made mutable again.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The mount points of this process's namespace below `root`.
inline std::vector<std::string> mounts_below(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::ifstream info("/proc/self/mountinfo");
  const std::string prefix = root.string() + "/";
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string field, at;
    for (int i = 0; i < 5 && fields >> field; ++i) at = field;
    // Blanks and backslashes come escaped as \ooo.
    std::string unescaped;
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i] == '\\' && i + 3 < at.size()) {
        unescaped += static_cast<char>(std::stoi(at.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += at[i];
      }
    }
    if (unescaped.starts_with(prefix)) found.push_back(unescaped);
  }
  return found;
}

// Sets or clears the immutable flag; false where the file system or the
// user may not.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done && on != ((flags & FS_IMMUTABLE_FL) != 0)) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Mounts below one folder, all detached at the end (deepest first), and the
// immutable flag cleared on everything below it then.
class TestMounts {
 public:
  explicit TestMounts(std::filesystem::path root) : root_(std::move(root)) {}
  ~TestMounts() {
    auto mounts = mounts_below(root_);
    std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& at : mounts) ::umount2(at.c_str(), MNT_DETACH);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_symlink(ec)) set_immutable(it->path(), false);
  }
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;

  // False where mounting is not permitted.
  bool bind(const std::filesystem::path& from, const std::filesystem::path& at) {
    return ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  bool tmpfs(const std::filesystem::path& at, const char* options = "size=1m") {
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace testing_support
