#pragma once
// A FakeApp whose data folder is a temporary directory, a folder of the
// user's own files beside it, and short ways to make libraries and import.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/job_lock.h"
#include "knowledge/libraries.h"
#include "knowledge/source_import.h"
#include "knowledge/store.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace knowledge {

class KnowledgeAppTest : public ::testing::Test {
 protected:
  KnowledgeAppTest() {
    app_.data_dir_ = dir_ / "data";
    std::filesystem::create_directories(user_dir());
    reset_knowledge_jobs_for_testing();
  }
  ~KnowledgeAppTest() override { reset_knowledge_jobs_for_testing(); }

  std::filesystem::path user_dir() const { return dir_ / "user"; }
  std::filesystem::path root() const { return dir_ / "data" / "knowledge"; }

  // A file among the user's own, by name.
  std::string user_file(const std::string& name, const std::string& bytes) {
    auto path = user_dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::string new_library(const std::string& name = "资料") {
    auto libraries = create_library(app_, name, "");
    EXPECT_TRUE(libraries) << libraries.error();
    for (const auto& l : *libraries)
      if (l.name == name) return l.id;
    return {};
  }

  ImportResult import_ok(const std::string& library, const std::vector<std::string>& paths) {
    auto result = import_sources(app_, library, paths);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ImportResult{};
  }

  Catalog catalog() {
    auto loaded = load_catalog(KnowledgeStore(root()));
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : Catalog{};
  }

  bool stored(const std::optional<std::string>& relative) {
    return relative && std::filesystem::exists(root() / *relative);
  }

  void set_ocr_mode(const std::string& mode) {
    std::filesystem::create_directories(root());
    std::ofstream(root() / "settings.json") << R"({"ocrProvider":")" << mode << R"("})";
  }

  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
  // The search snapshot of the app's store goes to the user's cache folder.
  testing_support::EnvVarGuard cache_home_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
};

inline const KnowledgeSource* by_name(const std::vector<KnowledgeSource>& sources, const std::string& name) {
  for (const auto& s : sources)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace knowledge
