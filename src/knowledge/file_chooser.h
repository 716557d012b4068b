#pragma once
// The multi-file chooser of the knowledge import (a zenity child process,
// run from the command's job, never on the main thread).
#include <string>
#include <vector>

#include "support/result.h"

namespace knowledge {

// The chosen paths in their order, each as chosen_path_text gives it (the
// path itself when it is UTF-8); empty when the user cancels.
[[nodiscard]] support::Result<std::vector<std::string>> pick_source_files();

}  // namespace knowledge
