/*
 * Tests the knowledge-engine probe: which model names it takes from the model server's tag list,
 * which answers make that server count as absent, how the harness binary is found, and the key
 * order and defaults of the report JSON, plus the check for Tesseract language data. The fixture
 * points the app's data folder and ZEL_HOME into one temporary folder. point_settings_at writes
 * the settings file the probe reads, so each case chooses the server origin.
 */
#include "knowledge_ai/engine_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "account/account_state.h"
#include "gateway_bridge/gateway_state.h"
#include "knowledge_parsing/ocr_languages.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/fake_http_service.h"
#include "support/temp_dir.h"

using testing_support::EnvVarGuard;

namespace {

class EngineStatusTest : public ::testing::Test {
 protected:
  EngineStatusTest() {
    app_.data_dir_ = dir_ / "data";
    app_.states().manage(std::make_shared<account::AccountState>());
    gateway_bridge::register_gateway_session_state(app_);
  }
  void point_settings_at(const std::string& origin) {
    knowledge_ai::KnowledgeAiSettings settings;
    settings.ollama_origin = origin;
    std::filesystem::create_directories(dir_ / "data/knowledge");
    std::ofstream(dir_ / "data/knowledge/settings.json") << support::dump_json(knowledge_ai::to_json(settings));
  }
  knowledge_ai::KnowledgeEngineStatus probe() {
    // The callback here always answers true; ReportFormWithDefaults passes one that answers false.
    return knowledge_ai::probe_knowledge_engines(app_, [] { return true; });
  }

  // Declared before home_ and app_, which use its path, so it is built first and removed last.
  testing_support::TempDir dir_;
  EnvVarGuard home_{"ZEL_HOME", (dir_ / "zel-home").string()};
  testing_support::FakeApp app_;
};

}  // namespace

TEST_F(EngineStatusTest, OllamaModelsTakeOnlyStringNames) {
  testing_support::FakeHttpService ollama;
  // Only objects whose name is a string survive: the model key, a numeric name and a bare string
  // are dropped, and " d " keeps its spaces.
  ollama.answer("GET", "/api/tags", {200, R"({"models":[{"name":"a"},{"model":"b"},{"name":3},"c",{"name":" d "}]})"});
  point_settings_at(ollama.origin());
  auto status = probe();
  EXPECT_EQ(status.ollama_models, (std::vector<std::string>{"a", " d "}));
  EXPECT_TRUE(status.ollama_available);
}

TEST_F(EngineStatusTest, UnusableOllamaShowsAsAbsent) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, R"({"models":[{"name":"a"}]})"},
      {"not JSON", 200, "nope"},
      {"root not an object", 200, R"([{"name":"a"}])"},
      {"empty list", 200, R"({"models":[]})"},
      {"models missing", 200, R"({})"},
      {"list over 8 MiB", 200, R"({"models":[{"name":"a"}],"pad":")" + std::string(8 << 20, 'x') + R"("})"},
      {"100,000 nested arrays", 200, R"({"models":[{"name":"a"}],"pad":)" + std::string(100'000, '[') +
                                         std::string(100'000, ']') + "}"},
  };
  // Each case gets a fresh fake server, so one answer never leaks into the next; the last two
  // cases expect the probe to refuse an oversized body and deeply nested JSON even though a valid
  // list is present.
  for (const auto& c : cases) {
    testing_support::FakeHttpService ollama;
    ollama.answer("GET", "/api/tags", {c.status, c.body});
    point_settings_at(ollama.origin());
    auto status = probe();
    EXPECT_TRUE(status.ollama_models.empty()) << c.name;
    EXPECT_FALSE(status.ollama_available) << c.name;
  }
  // Nothing is expected to listen on port 1, and the probe must give up within four seconds rather
  // than wait on a long network timeout.
  point_settings_at("http://127.0.0.1:1");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe().ollama_available);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(EngineStatusTest, HarnessAvailability) {
  {
    // Each guard restores ZEL_BIN when its block ends, so the three checks don't affect each
    // other.
    EnvVarGuard bin("ZEL_BIN", "/nonexistent/zel");
    EXPECT_FALSE(probe().harness_available);
  }
  {
    EnvVarGuard bin("ZEL_BIN", "/bin/sh");
    EXPECT_TRUE(probe().harness_available);
  }
  EnvVarGuard bin("ZEL_BIN", std::nullopt);
  EXPECT_TRUE(probe().harness_available);  // the bare "zel" fallback
}

TEST_F(EngineStatusTest, ReportFormWithDefaults) {
  EnvVarGuard bin("ZEL_BIN", "/nonexistent/zel");
  point_settings_at("http://127.0.0.1:1");
  // The directory stays but the file is removed, so the report must fall back to default settings.
  std::filesystem::remove(dir_ / "data/knowledge/settings.json");
  auto json = knowledge_ai::to_json(knowledge_ai::probe_knowledge_engines(app_, [] { return false; }));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The list is not alphabetical, so this pins the order in which the report writes its fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "harnessAvailable", "ollamaAvailable", "ollamaModels", "gateway",
                                            "visionAvailable", "paddleOcr"}));
  EXPECT_EQ(json["settings"], knowledge_ai::to_json(knowledge_ai::KnowledgeAiSettings{}));
  EXPECT_EQ(json["visionAvailable"], false);
  EXPECT_EQ(json["gateway"]["signedIn"], false);
  EXPECT_EQ(json["paddleOcr"]["installed"], false);
}

TEST(VisionAvailability, NeedsTheChineseAndEnglishData) {
  testing_support::TempDir empty;
  {
    // An empty data folder holds neither language.
    EnvVarGuard data("TESSDATA_PREFIX", empty.path().string());
    EXPECT_FALSE(knowledge_parsing::tesseract_languages_present());
  }
  {
    // English alone is not enough.
    std::filesystem::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", empty / "eng.traineddata");
    EnvVarGuard data("TESSDATA_PREFIX", empty.path().string());
    EXPECT_FALSE(knowledge_parsing::tesseract_languages_present());
  }
  EnvVarGuard data("TESSDATA_PREFIX", std::nullopt);
  // With the variable unset the library's default location is used, and this expects that machine
  // to have both languages installed.
  EXPECT_TRUE(knowledge_parsing::tesseract_languages_present());
}
