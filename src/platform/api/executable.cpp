/*
 * Reads /proc/self/exe once, on the first call, and keeps it; a failed read leaves an empty path.
 */
#include "platform/api/executable.h"

namespace platform {

const std::filesystem::path& executable_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }();
  return path;
}

}  // namespace platform
