#pragma once
// Installs an update package: a gzip tarball of the install tree
// (bin/tavo-rizo, resources/...). Only a folder the install rule marked as
// ours is ever replaced. The package is unpacked into a staging folder beside
// the tree, checked, then exchanged with the tree in one step; at every
// failure the old tree stays in place, whole.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app_updates/package_file.h"
#include "support/result.h"

namespace app_updates {

// The file the install rule (CMakeLists.txt) writes at the top of the install
// tree. A folder without it, as a plain file, is not ours to replace.
inline constexpr std::string_view kInstallMarkName = ".tavo-rizo-install-tree";
inline constexpr std::string_view kInstallMarkText =
    "This folder is a tavo-rizo install tree: an update replaces it as a whole.\n";

// The install tree of the running program: the parent of the folder that
// holds the real program file (links to it resolved).
[[nodiscard]] support::Result<std::filesystem::path> current_install_tree();

// Test seam: makes current_install_tree() answer this folder instead.
void set_install_tree_for_testing(std::optional<std::filesystem::path> tree);

// Succeeds when `tree` is a real folder holding the mark (a plain file).
[[nodiscard]] support::Status check_install_tree(const std::filesystem::path& tree);

// Unpacks the tarball into `dest` (which must not exist yet). Every entry
// must stay inside `dest`: absolute names, ".." parts, entries reached through
// a link, links whose target leaves the folder and links that climb with ".."
// after naming a folder (which could be another link) are refused; only files,
// folders and symbolic links are accepted. On failure `dest` is removed.
[[nodiscard]] support::Status unpack_package(std::string_view tarball, const std::filesystem::path& dest);

struct InstallOptions {
  // The exchange of the staged tree and the install tree (a seam to make it
  // fail in tests).
  std::function<int(const char* staged, const char* tree)> exchange_fn;
};

// Refuses a tree without the mark; removes what an interrupted install left
// beside it; unpacks into a marked staging folder, checks that bin/tavo-rizo
// is an executable file, flushes it, exchanges it with the tree in one
// renameat2(RENAME_EXCHANGE), flushes the parent folder and removes the old
// tree.
[[nodiscard]] support::Status install_package(std::string_view tarball, const std::filesystem::path& tree,
                                              const InstallOptions& options = {});
// The same, reading the tarball from the file as it unpacks.
[[nodiscard]] support::Status install_package(const PackageFile& package, const std::filesystem::path& tree,
                                              const InstallOptions& options = {});

// Removes the staging folders ("<tree name>.update-<12 hex digits>", holding
// the mark) that an interrupted install left beside `tree`, unless an
// install running now holds them.
void remove_update_leftovers(const std::filesystem::path& tree);

// The same for the running program's tree, when it is a marked install
// tree; at start-up, for leftovers of an install that was cut short.
void remove_update_leftovers_at_start();

}  // namespace app_updates
