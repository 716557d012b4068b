#pragma once
// A folder of this run's own outside the data folder, for what must be kept
// somewhere when the data folder cannot hold it.
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform {

struct FolderParent {
  std::filesystem::path path;
  std::string_view name;  // what the user knows it as
};

// Where such a folder may go, best first: the runtime folder when
// XDG_RUNTIME_DIR names one, then the temporary folder (TMPDIR, else /tmp).
std::vector<FolderParent> private_folder_parents(const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"),
                                                 const char* tmp_dir = std::getenv("TMPDIR"));

// Makes a fresh folder `<prefix>-XXXXXX` under `parent` that only this user
// may enter (mkdtemp: a new, unguessable name, mode 0700). The parent must be
// an absolute path to a folder of this user's or root's that nobody else can
// take the new folder out of (writable by others only with the sticky bit).
// The error is the user's text.
[[nodiscard]] support::Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                                        std::string_view prefix);

// Such folders go when the run ends, whichever way it ends: the app's own
// exit, or a signal's, which ends the process from a thread of its own.
void remove_when_the_run_ends(const std::filesystem::path& folder);
// Removes the folders given so far; from any thread, as often as asked.
void remove_the_runs_folders();

}  // namespace platform
