/*
 * Turns a file's stat fields into a FileIdentity, either by path or from the descriptor the bytes
 * are read through. read_identified_file takes the identity with fstat on the open file before
 * reading, so it names the file the bytes came from even if the path is replaced by rename
 * meanwhile.
 */
#include "knowledge/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.h"

namespace knowledge {
namespace {

// Times become nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005; the LL literal keeps
// the product in 64 bits.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = st.st_size,
                      .modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                      .changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> stat_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

support::Result<IdentifiedBytes> read_identified_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  IdentifiedBytes out;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return support::fail(support::os_error_text(e));
  }
  out.identity = identity_of(st);
  auto bytes = support::read_all(fd);
  ::close(fd);
  if (!bytes) return support::fail(bytes.error());
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace knowledge
