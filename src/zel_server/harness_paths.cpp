/*
 * Works out the harness home directory from ZEL_HOME, the app data directory or a relative
 * fallback, and the gateway patch file inside it.
 */
#include "zel_server/harness_paths.h"

#include <cstdlib>

#include "platform/api/app.h"
#include "support/files.h"

namespace zel_server {

std::filesystem::path harness_home_dir(platform::App& app) {
  if (const char* home = std::getenv("ZEL_HOME"); home && *home && support::is_valid_utf8(home)) return home;
  if (auto data = app.app_data_dir()) return *data / "zel-home";
  return ".zel-home";
}

std::filesystem::path gateway_patch_path(platform::App& app) {
  return harness_home_dir(app) / "tavo-gateway.patch.yml";
}

}  // namespace zel_server
