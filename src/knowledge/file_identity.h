#pragma once
// Which version of a file was read: files of the store are replaced by
// rename, so a new inode (or size or times) means new content.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace knowledge {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// None when nothing can be found at the path (links followed).
std::optional<FileIdentity> stat_identity(const std::filesystem::path& path);

struct IdentifiedBytes {
  std::string bytes;
  FileIdentity identity;  // of the file the bytes came from
};

// The whole file; the error is the system error text.
[[nodiscard]] support::Result<IdentifiedBytes> read_identified_file(const std::filesystem::path& path);

}  // namespace knowledge
