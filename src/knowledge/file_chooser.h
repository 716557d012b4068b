#pragma once
// The multi-file chooser of the knowledge import (a zenity child process,
// run from the command's job, never on the main thread).
#include <string>
#include <vector>

#include "support/result.h"

namespace knowledge {

// Absolute paths in the order chosen; empty when the user cancels.
[[nodiscard]] support::Result<std::vector<std::string>> pick_source_files();

}  // namespace knowledge
