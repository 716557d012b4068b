#pragma once
// Installs an update package: a gzip tarball of the install tree
// (bin/tavo-rizo, resources/...). It is unpacked into a new folder beside the
// tree, checked, then swapped in by two renames; at every failure the old
// tree stays in place, whole.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace app_updates {

// The install tree of the running program: the parent of the folder that
// holds /proc/self/exe.
[[nodiscard]] support::Result<std::filesystem::path> current_install_tree();

// Test seam: makes current_install_tree() answer this folder instead.
void set_install_tree_for_testing(std::optional<std::filesystem::path> tree);

// Unpacks the tarball into `dest` (which must not exist yet). Every entry
// must stay inside `dest`: absolute names, ".." parts, entries reached through
// a link and links whose target leaves the folder are refused; only files,
// folders and symbolic links are accepted. On failure `dest` is removed.
[[nodiscard]] support::Status unpack_package(std::string_view tarball, const std::filesystem::path& dest);

struct InstallOptions {
  // The rename used for the swap (a seam to make a step fail in tests).
  std::function<int(const char* from, const char* to)> rename_fn;
};

// Unpacks, checks that bin/tavo-rizo is an executable file, then moves the
// tree aside, moves the new one in its place and removes the old one. A
// build folder (one holding CMakeCache.txt) is never replaced.
[[nodiscard]] support::Status install_package(std::string_view tarball, const std::filesystem::path& tree,
                                              const InstallOptions& options = {});

}  // namespace app_updates
