#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "support/result.h"

namespace support {

// Reads what is left of an open file.
[[nodiscard]] Result<std::string> read_all(int fd);

// Reads a whole file. The error is "<os text> (os error N)".
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// As read_file, for a regular file (or a link to one) only: a FIFO, socket
// or device is refused with "not a regular file", never waited on.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

// As read_regular_file, but reads no more than `limit` + 1 bytes: a result
// longer than `limit` means the file holds more.
[[nodiscard]] Result<std::string> read_regular_file_bounded(const std::filesystem::path& path, size_t limit);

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

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The folder at the '/'-separated `relative` below `root`, opened without
// following a link anywhere below root (root itself may be one); with
// `create`, missing folders are made on the way. The error is the OS error
// text.
[[nodiscard]] Result<UniqueFd> open_folder_beneath(const std::filesystem::path& root, std::string_view relative,
                                                   bool create);

// Creates `name` in the open folder as a new file: never through a link,
// never over anything that is already there.
[[nodiscard]] Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, mode_t mode);

// Copies the regular file at `source` (links followed) into a new file
// `name` of the open folder (as create_file_at), a clone where the file system
// can. More than max_bytes is refused. A copy that fails part-way is removed
// at once. The error is the OS error text.
[[nodiscard]] Result<uint64_t> copy_to_new_file_at(const std::filesystem::path& source, int dir_fd,
                                                   const std::string& name, mode_t mode, uint64_t max_bytes);

// A new file written under a temporary name in an open folder (which must
// stay open while this lives) and renamed into place by commit. Whatever was
// at the temporary name (a stale file, a planted link) is removed first,
// never followed; an uncommitted file is removed when this goes.
class StagedFile {
 public:
  [[nodiscard]] static Result<StagedFile> create(int dir_fd, std::string temp_name, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  // Writes all of content and closes the file.
  [[nodiscard]] Status write_and_close(std::string_view content);
  // Closes the file if still open and renames it over `name` in the folder.
  [[nodiscard]] Status commit(const std::string& name);

 private:
  StagedFile(int dir_fd, std::string temp_name, UniqueFd fd)
      : dir_fd_(dir_fd), temp_name_(std::move(temp_name)), fd_(std::move(fd)) {}
  int dir_fd_;
  std::string temp_name_;
  UniqueFd fd_;
  bool done_ = false;
};

// Narrows an existing folder to `mode` when it grants more; a link in its
// place is refused, never followed. A missing folder is no failure.
[[nodiscard]] Status narrow_folder_mode(const std::filesystem::path& folder, mode_t mode);

// Writes everything to fd, retrying interrupted and partial writes.
[[nodiscard]] Status write_all(int fd, std::string_view content);

// Valid UTF-8 check and lossy decoding (invalid sequences become U+FFFD).
bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace support
