#pragma once
// Small file operations of the skill commands; copy_file and path_exists are
// also used elsewhere (the OCR runtime installer places a program with them).
#include <cstdint>
#include <filesystem>
#include <string>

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
// As copy_skill_folder, into `target`; its messages name `shown_target`
// instead, the place the user will find the copy (an import writes aside
// first).
[[nodiscard]] support::Status copy_skill_folder(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                const std::filesystem::path& shown_target);
}  // namespace detail

// Opens the folder `name` of the open folder `dirfd`, never following a
// link nor entering another mount (a bind mount of the same file system
// included): the new descriptor, or -1 with errno set (EXDEV for a mount
// point, ELOOP for a link).
[[nodiscard]] int open_folder_at(int dirfd, const std::string& name);

// Deletes the entry `name` of the open folder `dirfd`, never following a
// link nor entering a mount point: a file or link as itself, a folder with
// everything in it. Goes on past what cannot be deleted; the error names the
// first of those as a path from `dirfd` ("data/a.txt: <OS error text>"). A
// mount point is left as busy, what rmdir says of it.
[[nodiscard]] support::Status remove_entry_at(int dirfd, const std::string& name);

// Renames without replacing whatever already has the new name; 0 or the
// errno (EEXIST when the name is taken).
[[nodiscard]] int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace skill_config
