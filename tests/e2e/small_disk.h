#pragma once
// A small file system of its own (tmpfs), mounted by the test and unmounted
// at the end; mounting needs root, so a test without it skips.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace e2e {

class SmallDisk {
 public:
  // `options` as mount(8) takes them for a tmpfs ("nr_inodes=64" limits the
  // files and folders it can hold).
  explicit SmallDisk(const std::filesystem::path& at, const char* options = "size=1m,mode=0700") : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }
  bool grow() { return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, "size=16m,mode=0700") == 0; }
  // Writes a file until the disk has no room left: true once it is full.
  bool fill() {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    bool full = false;
    for (int i = 0; i < 4096 && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
  }
  // Makes empty files until the disk can hold no more: true once it is full.
  bool fill_inodes() {
    std::filesystem::create_directories(at_ / "fillers");
    for (int i = 0; i < 100000; ++i) {
      int fd = ::open((at_ / "fillers" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      ::close(fd);
    }
    return false;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace e2e
