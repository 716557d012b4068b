#pragma once
// Small file operations of the skill import; copy_file and path_exists are
// also used elsewhere (the OCR runtime installer places a program with them).
#include <cstdint>
#include <filesystem>

#include "support/result.h"

namespace skill_config {

// True when an object exists at the path after following links; a dangling
// link, a missing object and any error give false.
bool path_exists(const std::filesystem::path& path);

// Copies one regular file's contents and permission bits, creating or
// replacing the target; a clone where the file system can. The error is the
// OS error text.
[[nodiscard]] support::Result<std::uint64_t> copy_file(std::filesystem::path source,
                                                       const std::filesystem::path& target);

// Copies a folder tree into a new folder `target` (its parent must exist).
// Symbolic links and special files are skipped. Entries copied before a
// failure stay.
[[nodiscard]] support::Status copy_skill_folder(const std::filesystem::path& source,
                                                const std::filesystem::path& target);

namespace detail {
// As copy_skill_folder; `created` tells whether the target folder was made by
// this call (so that a failed import deletes only what it created).
[[nodiscard]] support::Status copy_skill_folder(const std::filesystem::path& source,
                                                const std::filesystem::path& target, bool& created);
}  // namespace detail

// Deletes a folder with everything in it, never following a link (links are
// deleted as links). The error is the OS error text.
[[nodiscard]] support::Status remove_tree(const std::filesystem::path& folder);

}  // namespace skill_config
