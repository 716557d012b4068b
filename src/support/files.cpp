/*
 * Wraps POSIX file calls for the rest of the program: whole reads and writes that retry
 * interrupted calls, reads limited to regular files, walking a path's final links, and creating
 * files inside an open folder without following a planted link or replacing an entry. Writes
 * either truncate in place, rename a random temporary file over the target, or go through
 * StagedFile, which owns a temporary entry in a folder descriptor and unlinks it unless commit
 * renamed it. Every failure becomes a Result or Status carrying the OS error text. UTF-8
 * validation, lossy repair and Unicode trimming close the file.
 */
#include "support/files.h"
#include "support/utf8_text.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>

#include <fmt/format.h>

namespace support {
// A short write advances the pointer and loops for the rest; EINTR repeats the same write, and any
// other error stops with its text, leaving what was already written in place.
Status write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

namespace {

// What is left of an open file, up to `most` bytes.
Result<std::string> read_up_to(int fd, size_t most) {
  std::string out;
  char buf[65536];
  while (out.size() < most) {
    // Each read asks for at most the buffer or what remains below `most`, so the result never
    // exceeds `most`; a zero-byte read is end of file.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// SIZE_MAX as the bound means reading until end of file.
Result<std::string> read_all(int fd) { return read_up_to(fd, SIZE_MAX); }

namespace {

constexpr const char* kNotRegular = "not a regular file";

// Reads fd to its end and closes it.
Result<std::string> read_to_end(int fd) {
  // The descriptor is closed whether or not the read succeeded.
  auto out = read_all(fd);
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Unlike read_regular_file, this opens a FIFO or device as it is and may block on it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return read_to_end(fd);
}

namespace {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // A failing stat is no error here, since the open below reports it; a path already known not to
  // be a regular file is refused without being opened.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kNotRegular);
  // Non-blocking, so that a FIFO put in its place meanwhile cannot hold the
  // open; the check is repeated on what was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  // The check on the opened descriptor is the one that decides, because the path may have changed
  // since the stat above.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  return fd;
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fd = TRY(open_regular_file(path));
  // release hands the descriptor to read_to_end, which closes it.
  return read_to_end(fd.release());
}

Result<std::string> read_regular_file_bounded(const std::filesystem::path& path, size_t limit) {
  auto fd = TRY(open_regular_file(path));
  // Asking for limit + 1 bytes lets the caller tell a file of exactly `limit` bytes from a longer
  // one: with limit 10, an 11-byte result means more was there.
  return read_up_to(fd.get(), limit + 1);
}

Result<std::filesystem::path> follow_final_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A missing entry ends the walk with the path reached so far, so a dangling link yields the
    // path it points to.
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return fail(os_error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    // st_size gives the link target's length; when it reads zero, PATH_MAX is used instead, and
    // the extra byte lets a cut-off read be detected.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error_text(errno));
    // A read that filled the whole buffer may have been cut short, so it is refused rather than
    // trusted.
    if (static_cast<size_t>(n) == target.size()) return fail(os_error_text(ENAMETOOLONG));
    target.resize(static_cast<size_t>(n));
    std::filesystem::path next(target);
    // A relative target resolves against the link's own folder: a link a/b pointing to c/d leads
    // to a/c/d.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fail(os_error_text(ELOOP));
}

Status write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // O_TRUNC empties the existing file first, so a reader can meet a partly written file while this
  // runs.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, content);
  // A close error is reported only when the write itself succeeded, so the first failure is the
  // one returned.
  if (::close(fd) != 0 && written) return fail(os_error_text(errno));
  return written;
}

Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // 0666 is narrowed by the process umask when the file is created.
  return write_file(path, bytes, 0666);
}

Result<UniqueFd> open_folder_beneath(const std::filesystem::path& root, std::string_view relative, bool create) {
  // Root is opened following links; each later component is opened with O_NOFOLLOW relative to the
  // previous folder's descriptor, so no link below root is followed.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));
  size_t pos = 0;
  // Splits on '/', and the <= lets the part after the last slash be handled; empty parts from
  // doubled or trailing slashes and '.' are skipped, so "a//b/" walks a and then b.
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string part(relative.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." is refused so the walk cannot climb above root.
    if (part == ".." || part.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    // With create, an entry already at the name is accepted; the O_DIRECTORY open next rejects it
    // if it is not a folder.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(os_error_text(errno));
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(os_error_text(errno));
    // Move-assigning closes the previous folder's descriptor.
    dir = std::move(next);
  }
  return dir;
}

namespace {
// One plain name inside the folder, nothing that reaches another one.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}
}  // namespace

Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, mode_t mode) {
  // A name with a slash, NUL, '.' or '..' is refused with EINVAL before anything is created, so
  // the file lands in dir_fd itself.
  if (!plain_name(name)) return fail(os_error_text(EINVAL));
  // O_EXCL refuses a link at the name as well as a file.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(os_error_text(errno));
  return fd;
}

namespace {

Status copy_contents(int in, int out, uint64_t max_bytes, uint64_t& copied) {
  struct stat st {};
  if (::fstat(in, &st) == 0 && static_cast<uint64_t>(st.st_size) <= max_bytes &&
      ::ioctl(out, FICLONE, in) == 0) {
    copied = static_cast<uint64_t>(st.st_size);
    return {};
  }
  // Not zeroed, and under the allocator's mapping threshold: a buffer mapped
  // afresh for every file cost more than copying it.
  constexpr size_t kCopyBuffer = size_t{128} << 10;
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    copied += static_cast<uint64_t>(n);
    // The bound is checked before writing, so the chunk that crosses it is never written: with
    // max_bytes 100, a first read of 150 bytes fails with EFBIG and writes nothing.
    if (copied > max_bytes) return fail(os_error_text(EFBIG));
    TRY(write_all(out, std::string_view(buffer.get(), static_cast<size_t>(n))));
  }
}

}  // namespace

Result<uint64_t> copy_to_new_file_at(const std::filesystem::path& source, int dir_fd, const std::string& name,
                                     mode_t mode, uint64_t max_bytes) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  // The type check runs on the opened descriptor, and only then is the target created.
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  auto out = TRY(create_file_at(dir_fd, name, mode));
  uint64_t copied = 0;
  auto done = copy_contents(in.get(), out.get(), max_bytes, copied);
  // A close failure after a full copy still counts as a failure and removes the copy.
  if (done && ::close(out.release()) != 0) done = fail(os_error_text(errno));
  if (!done) {
    // The output is closed before its name is unlinked, and the error returned is the copy's, not
    // the unlink's.
    out.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return fail(done.error());
  }
  return copied;
}

Result<StagedFile> StagedFile::create(int dir_fd, std::string temp_name, mode_t mode) {
  if (!plain_name(temp_name)) return fail(os_error_text(EINVAL));
  // A stale entry at the temporary name is unlinked first so the exclusive create cannot fail on
  // it; an error other than its absence stops here.
  if (::unlinkat(dir_fd, temp_name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  auto fd = TRY(create_file_at(dir_fd, temp_name, mode));
  return StagedFile(dir_fd, std::move(temp_name), std::move(fd));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_), temp_name_(std::move(other.temp_name_)), fd_(std::move(other.fd_)), done_(other.done_) {
  // The moved-from object is marked done so its destructor leaves the temporary file alone.
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (done_) return;
  // The descriptor is closed before the uncommitted temporary file is unlinked; the unlink's
  // result is not checked.
  fd_.reset();
  ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

Status StagedFile::write_and_close(std::string_view content) {
  TRY(write_all(fd_.get(), content));
  // release comes before close so the UniqueFd does not close the descriptor again, and fd_ is
  // left at -1, which commit checks.
  if (::close(fd_.release()) != 0) return fail(os_error_text(errno));
  return {};
}

Status StagedFile::commit(const std::string& name) {
  if (!plain_name(name)) return fail(os_error_text(EINVAL));
  // commit works after write_and_close or with the file still open: only a descriptor still held
  // is closed here.
  if (fd_.get() >= 0 && ::close(fd_.release()) != 0) return fail(os_error_text(errno));
  // renameat replaces any entry at the name; done_ is set only after success, so after a failed
  // rename the destructor still removes the temporary file.
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name.c_str()) != 0) return fail(os_error_text(errno));
  done_ = true;
  return {};
}

Status narrow_folder_mode(const std::filesystem::path& folder, mode_t mode) {
  // O_NOFOLLOW makes a link at the path fail the open instead of changing the mode of what it
  // points to.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // fchmod runs only when the folder has a bit outside `mode`: a folder at 0755 given 0700 is
  // narrowed, while one at 0700 given 0755 is left alone.
  if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd.get(), mode) != 0) return fail(os_error_text(errno));
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // One generator per thread, seeded once, names the temporary file; 16 taken names in a row end
  // the attempt with EEXIST.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto dir = path.parent_path();
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary name is hidden and built from the target's name, so a target config.json gives
    // .config.json.<16 hex digits>.tmp in the same folder, and the rename stays within one folder.
    tmp = dir / fmt::format(".{}.{:016x}.tmp", path.filename().string(), rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  // The umask may have narrowed the mode; make it exactly what was asked.
  (void)::fchmod(fd, mode);
  auto written = write_all(fd, content);
  // fsync runs before the rename, so the contents are on disk before the target's name switches to
  // them.
  if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  // On any failure the temporary file is removed and the target is left as it was.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

// The lead byte sets the sequence length and its payload bits, and each continuation byte must
// start with the bits 10; an overlong form fails, so C0 80 decodes to 0 in two bytes, which is
// below 0x80, and is rejected.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Surrogates and values above U+10FFFF are rejected along with overlong forms.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Lead bytes C0, C1 and F5 to FF get length 0 and are always replaced; any other candidate
    // sequence is validated as a whole.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len != 0 && i + len <= n && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // One replacement character for the lead byte and the continuation
    // bytes that belonged to the broken sequence.
    out.append("\xEF\xBF\xBD");
    ++i;
    // Skips the continuation bytes that follow, up to the length the lead byte promised: E2 82 41
    // becomes U+FFFD and then 'A'.
    for (size_t k = 1; k < len && i < n && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  return out;
}

namespace {
// Decodes one code point at i (text is assumed valid where this is used).
size_t seq_len(unsigned char c) {
  // An invalid lead byte counts as one byte, so a walk over the text always advances.
  return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = seq_len(static_cast<unsigned char>(s[start]));
    // Leading white space is consumed one whole code point at a time; a cut-off sequence or any
    // other character stops the scan.
    if (start + len > s.size() || !is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t len = end - b;
    if (seq_len(static_cast<unsigned char>(s[b])) != len || !is_unicode_space(decode_at(s, b, len))) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace support
