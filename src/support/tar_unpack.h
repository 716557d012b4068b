#pragma once
// Extracting a gzip tarball held in memory into a new folder, keeping every
// entry inside it.
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace support {

// `dest` must not exist yet. Absolute names, ".." parts, entries reached
// through a link and links whose target leaves the folder are refused; only
// files, folders and symbolic links are accepted. On failure `dest` is
// removed. The error is the archive reader's or the check's text.
[[nodiscard]] Status unpack_tar_gz(std::string_view tarball, const std::filesystem::path& dest);

}  // namespace support
