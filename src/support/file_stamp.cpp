/*
 * Stamps a file by size and modification time; any failure to read either yields the default,
 * absent stamp.
 */
#include "support/file_stamp.h"

namespace support {

FileStamp stamp_file(const std::filesystem::path& path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  stamp.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  stamp.present = true;
  return stamp;
}

}  // namespace support
