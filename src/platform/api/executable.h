#pragma once
#include <filesystem>

namespace platform {

// The program's path as it was when the process started. An update swaps the
// install tree under it, so a restart must exec this path, not /proc/self/exe
// (which keeps pointing at the old, moved binary).
const std::filesystem::path& executable_path();

}  // namespace platform
