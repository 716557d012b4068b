/*
 * make_tarball turns a list of TarEntry descriptions into gzip-compressed pax archive bytes, using
 * libarchive to write into a buffer in memory. It returns only the bytes actually written.
 */
#pragma once
// Gzip tarballs built in memory for installer tests.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
  std::string name;
  // For both symlinks and hard links, this holds the link target.
  std::string content;  // file content, or link target for links
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo } kind = kFile;
  int mode = 0644;
};

inline std::string make_tarball(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The whole compressed archive must fit in 4 MiB (1 << 22 bytes); `used` receives the count of
  // bytes written.
  std::vector<char> buffer(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      // A hard link is a regular-file entry that names its target, with no size and no data.
      case TarEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    // Directories always get 0755, whatever `mode` says.
    archive_entry_set_perm(entry, e.kind == TarEntry::kDir ? 0755 : e.mode);
    archive_write_header(a, entry);
    // Only files carry data, and an empty file writes just its header.
    if (e.kind == TarEntry::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining compressed output into the buffer before `used` is read.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace testing_support
