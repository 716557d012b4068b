#pragma once
// ZEL_HOME pointed at a fresh folder for one test, restored afterwards; the
// app data folder has statistics switched off so nothing leaves the machine.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "mcp_config/patch_file.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace mcp_test {

class ZelHomeEnv {
 public:
  ZelHomeEnv() {
    if (const char* old = std::getenv("ZEL_HOME")) saved_ = old;
    ::setenv("ZEL_HOME", (home_.path() / "zel").c_str(), 1);
    app.data_dir_ = data_.path();
    std::ofstream(data_.path() / "telemetry-disabled") << "";
  }
  ~ZelHomeEnv() {
    if (saved_) ::setenv("ZEL_HOME", saved_->c_str(), 1);
    else ::unsetenv("ZEL_HOME");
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
  std::optional<std::string> saved_;
};

}  // namespace mcp_test
