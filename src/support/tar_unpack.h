#pragma once
// Extracting a gzip tarball held in memory into a new folder, keeping every
// entry inside it.
#include <filesystem>
#include <functional>
#include <string_view>

#include "support/result.h"

struct archive;

namespace support {

// Opens the tarball on a new reader (from memory, a file...); an archive_*
// status code.
using ArchiveOpener = std::function<int(archive*)>;

// `dest` must not exist yet. Absolute names, ".." parts, entries reached
// through a link and links whose target leaves the folder are refused; only
// files, folders and symbolic links are accepted. On failure `dest` is
// removed. The error is the archive reader's or the check's text.
[[nodiscard]] Status unpack_tar_gz(std::string_view tarball, const std::filesystem::path& dest);

// The same checks, into `dest`, an existing empty folder, which is left as it
// is on failure.
[[nodiscard]] Status unpack_tar_gz(const ArchiveOpener& open, const std::filesystem::path& dest);

}  // namespace support
