#pragma once
// A downloaded update package, kept in an unnamed file rather than in
// memory: a package of any size costs disk, not memory, and the file goes
// away by itself when it is closed or the process dies.
#include <cstdint>
#include <filesystem>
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

  // The whole content, mapped read-only from the file; valid while this
  // object lives and nothing is appended.
  [[nodiscard]] support::Result<std::string_view> bytes();

 private:
  explicit PackageFile(int fd) : fd_(fd) {}
  void unmap();

  int fd_ = -1;
  uint64_t size_ = 0;
  void* map_ = nullptr;
  size_t map_size_ = 0;
};

}  // namespace app_updates
