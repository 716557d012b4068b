#pragma once
// What a cached answer about a file depends on: whether it is there, its size
// and its modification time (links followed).
#include <cstdint>
#include <filesystem>

namespace support {

struct FileStamp {
  bool present = false;
  uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_file(const std::filesystem::path& path);

}  // namespace support
