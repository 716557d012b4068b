#pragma once
#include <filesystem>

namespace platform {
class App;
}

namespace zel_server {

// ZEL_HOME when set, valid Unicode and not empty; else <app data>/zel-home;
// else the relative ".zel-home". Never fails, creates nothing.
std::filesystem::path harness_home_dir(platform::App& app);

// <harness home>/tavo-gateway.patch.yml
std::filesystem::path gateway_patch_path(platform::App& app);

}  // namespace zel_server
