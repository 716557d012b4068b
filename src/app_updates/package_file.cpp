/*
 * Keeps a downloaded package in a file with no name, appends to it and reads it back at offsets.
 * append and read_at both use pwrite and pread at explicit offsets, so neither moves nor depends
 * on the descriptor's shared position; size_ marks the end, where the next append writes. The
 * object owns the descriptor: a move hands it over and leaves -1 behind, and destruction closes
 * it.
 */
#include "app_updates/package_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>


namespace app_updates {
namespace fs = std::filesystem;

namespace {

int open_unnamed(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only "not supported" errors fall back to a named file; other errors return -1 and create moves
  // on to the temporary folder.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = (folder / "tavo-rizo-package-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

support::Result<PackageFile> PackageFile::create(const fs::path& folder) {
  // An empty folder goes straight to the temporary folder; a failure in the given folder retries
  // there, or in /tmp when no temporary folder is known.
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
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

support::Status PackageFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Short writes loop until every byte is stored, each at the current end; an interrupted call
    // is retried.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::fail(fmt::format("cannot store the package: {}", support::os_error_text(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

support::Result<size_t> PackageFile::read_at(uint64_t offset, std::span<char> buffer) const {
  while (true) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // A result of 0 means the offset is at or past the end of the stored bytes.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      return support::fail(fmt::format("cannot read the stored package: {}", support::os_error_text(errno)));
  }
}

}  // namespace app_updates
