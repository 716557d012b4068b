#pragma once
// A harness home and a workspace in a temporary folder, reached through
// ZEL_HOME and TAVO_ZEDA_WORKSPACE; the environment and the current folder are
// restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace skill_testing {

namespace fs = std::filesystem;

using ScopedEnv = testing_support::EnvVarGuard;

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

inline void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(support::write_file(path, content)) << path;
}

inline std::string read(const fs::path& path) {
  auto text = support::read_file(path);
  return text ? *text : "<missing>";
}

// home = <tmp>/home (global root <tmp>/home/skills), workspace = <tmp>/ws.
class SkillFixture : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  testing_support::FakeApp app;
  fs::path home = tmp / "home";
  fs::path global = home / "skills";
  fs::path ws = tmp / "ws";
  ScopedEnv zel_home{"ZEL_HOME", home.string()};
  ScopedEnv workspace{"TAVO_ZEDA_WORKSPACE", ws.string()};

  fs::path canon(const fs::path& p) { return fs::canonical(p); }
};

}  // namespace skill_testing
