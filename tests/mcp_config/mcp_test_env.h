#pragma once
// ZEL_HOME pointed at a fresh folder for one test, restored afterwards; the
// app data folder has statistics switched off so nothing leaves the machine.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "mcp_config/patch_file.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace mcp_test {

class ZelHomeEnv {
 public:
  ZelHomeEnv() : zel_home_("ZEL_HOME", (home_.path() / "zel").string()) {
    app.data_dir_ = data_.path();
    std::ofstream(data_.path() / "telemetry-disabled") << "";
  }
  ZelHomeEnv(const ZelHomeEnv&) = delete;
  ZelHomeEnv& operator=(const ZelHomeEnv&) = delete;

  std::filesystem::path patch_path() { return mcp_config::mcp_patch_path(app); }
  std::filesystem::path home() const { return home_.path() / "zel"; }

  void write_patch(const std::string& text) {
    std::filesystem::create_directories(patch_path().parent_path());
    std::ofstream(patch_path(), std::ios::binary) << text;
  }
  std::string read_patch() {
    auto r = support::read_file(patch_path());
    return r ? *r : std::string("<unreadable: ") + r.error() + ">";
  }

  testing_support::FakeApp app;

 private:
  testing_support::TempDir home_;
  testing_support::TempDir data_;
  testing_support::EnvVarGuard zel_home_;
};

}  // namespace mcp_test
