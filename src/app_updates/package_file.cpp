#include "app_updates/package_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "support/files.h"

namespace app_updates {
namespace fs = std::filesystem;

namespace {

int open_unnamed(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = (folder / "tavo-rizo-package-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

support::Result<PackageFile> PackageFile::create(const fs::path& folder) {
  int fd = folder.empty() ? -1 : open_unnamed(folder);
  if (fd < 0) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    fd = open_unnamed(ec ? fs::path("/tmp") : tmp);
  }
  if (fd < 0)
    return support::fail(fmt::format("cannot create a file for the package: {}", support::os_error_text(errno)));
  return PackageFile(fd);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
  }
  return *this;
}

PackageFile::~PackageFile() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
}

void PackageFile::unmap() {
  if (map_) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

support::Status PackageFile::append(std::string_view bytes) {
  unmap();
  if (auto written = support::write_all(fd_, bytes); !written)
    return support::fail(fmt::format("cannot store the package: {}", written.error()));
  size_ += bytes.size();
  return {};
}

support::Result<std::string_view> PackageFile::bytes() {
  if (size_ == 0) return std::string_view();
  if (!map_) {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED)
      return support::fail(fmt::format("cannot read the stored package: {}", support::os_error_text(errno)));
    map_ = map;
    map_size_ = size_;
  }
  return std::string_view(static_cast<const char*>(map_), map_size_);
}

}  // namespace app_updates
