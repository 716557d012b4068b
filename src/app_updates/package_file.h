#pragma once
// A downloaded update package, kept in an unnamed file rather than in
// memory: a package of any size costs disk, not memory, and the file goes
// away by itself when it is closed or the process dies.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/result.h"

namespace app_updates {

class PackageFile {
 public:
  // An unnamed file in `folder` (beside the install tree, on a disk), or in
  // the temporary folder when `folder` cannot hold one.
  [[nodiscard]] static support::Result<PackageFile> create(const std::filesystem::path& folder);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  [[nodiscard]] support::Status append(std::string_view bytes);
  uint64_t size() const { return size_; }

  // Up to buffer.size() bytes from `offset`; 0 at the end.
  [[nodiscard]] support::Result<size_t> read_at(uint64_t offset, std::span<char> buffer) const;

  // The open file, for readers that take a descriptor (position unspecified).
  int fd() const { return fd_; }

 private:
  explicit PackageFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace app_updates
