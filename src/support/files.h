#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/result.h"

namespace support {

// Reads what is left of an open file.
[[nodiscard]] Result<std::string> read_all(int fd);

// Reads a whole file. The error is "<os text> (os error N)".
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// As read_file, for a regular file (or a link to one) only: a FIFO, socket
// or device is refused with "not a regular file", never waited on.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

// The object a path names once the symbolic links in its last component are
// followed, each relative to its own folder; the path itself when it is no
// link. The final target need not exist.
[[nodiscard]] Result<std::filesystem::path> follow_final_links(const std::filesystem::path& path);

// Writes content to a fresh temporary file beside the target (created with
// `mode` from the first byte, never following a planted link), flushes it
// and renames it over the target. On failure the target is left as it was.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                       mode_t mode = 0644);

// Creates or truncates the file in place and writes content.
[[nodiscard]] Status write_file(const std::filesystem::path& path, std::string_view content,
                                mode_t mode = 0644);

// Creates (mode 0666 before the umask) or truncates the file and writes the
// bytes; no flush to disk. The error is the bare system error text.
[[nodiscard]] Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// Writes everything to fd, retrying interrupted and partial writes.
[[nodiscard]] Status write_all(int fd, std::string_view content);

// Valid UTF-8 check and lossy decoding (invalid sequences become U+FFFD).
bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace support
