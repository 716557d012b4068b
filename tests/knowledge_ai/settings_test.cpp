/*
 * Tests loading, validating, normalising and saving the knowledge model settings kept in
 * knowledge/settings.json under the app's data folder. Each test gets a fresh temporary folder,
 * set as the fake app's data folder, so load and save touch a real file there. Loading is checked
 * as all-or-nothing: any flaw in the file yields the full defaults, never a partial merge. Saving
 * is checked to refuse with the message of the first rule that fails, to write nothing when it
 * refuses, and otherwise to write an owner-only, indented file that loads back equal.
 */
#include "knowledge_ai/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

using knowledge_ai::GatewayModels;
using knowledge_ai::KnowledgeAiSettings;

namespace {

// The temp folder is declared before the fake app, so it is built first and destroyed last; the
// constructor points the app's data folder at it.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { app_.data_dir_ = dir_.path(); }
  std::filesystem::path file() const { return dir_ / "knowledge/settings.json"; }
  // Creates the knowledge folder first, because each test starts from an empty temp folder.
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

// Settings count as equal when their JSON forms match, so every serialised field takes part in the
// comparison.
bool same(const KnowledgeAiSettings& a, const KnowledgeAiSettings& b) {
  return knowledge_ai::to_json(a) == knowledge_ai::to_json(b);
}

}  // namespace

// Valid files set only the keys they name and skip unknown ones, with blanks around the object
// allowed. A file that is not JSON, or that has a null value, a duplicate key or trailing text,
// gives the defaults. For example, the duplicate provider case expects {}, not "local".
TEST_F(SettingsTest, LoadFallsBackToDefaultsAsAWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    KnowledgeAiSettings expected;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"only provider", R"({"provider":"ollama"})", {.provider = "ollama"}},
      {"unknown keys skipped, blanks around", " {\"x\":1,\"ocrProvider\":\"Weird\"} \n", {.ocr_provider = "Weird"}},
      {"not JSON", "{", {}},
      {"null model", R"({"provider":"ollama","ollamaModel":null})", {}},
      {"duplicate key", R"({"provider":"ollama","provider":"local"})", {}},
      {"trailing text", R"({"provider":"ollama"} x)", {}},
  };
  for (const auto& c : cases) {
    // Each case starts with no file, so one case's file cannot leak into the next; removing a
    // missing file is not an error here.
    std::filesystem::remove(file());
    if (c.file) write(*c.file);
    EXPECT_TRUE(same(knowledge_ai::load_knowledge_ai_settings(app_), c.expected)) << c.name;
  }
}

// The cases fix the order of checks: provider, then OCR provider, then the origin's form, then its
// scheme and host, then its path, and last the gateway model against the callback's list. Matching
// is case-sensitive, so "Auto" and "Vision" are refused.
TEST_F(SettingsTest, SaveChecksInOrder) {
  // Builds default settings with one change applied, so each case differs from the defaults only
  // in what it tests.
  auto with = [](auto change) {
    KnowledgeAiSettings s;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    KnowledgeAiSettings settings;
    std::string error;
  } cases[] = {
      {"provider case", with([](auto& s) { s.provider = "Auto"; }), "不支持的知识模型提供方"},
      {"provider before OCR", with([](auto& s) { s.provider = "x"; s.ocr_provider = "x"; }), "不支持的知识模型提供方"},
      {"ocr case", with([](auto& s) { s.ocr_provider = "Vision"; }), "不支持的 OCR 处理方式"},
      {"not a URL", with([](auto& s) { s.ollama_origin = "127.0.0.1:11434"; }), "Ollama 地址格式无效"},
      {"user info", with([](auto& s) { s.ollama_origin = "http://evil@127.0.0.1:11434"; }), "Ollama 地址格式无效"},
      {"query", with([](auto& s) { s.ollama_origin = "http://127.0.0.1:11434?x=1"; }), "Ollama 地址格式无效"},
      {"fragment", with([](auto& s) { s.ollama_origin = "http://127.0.0.1:11434#f"; }), "Ollama 地址格式无效"},
      {"inner space", with([](auto& s) { s.ollama_origin = "http://127.0.0.1 :11434"; }), "Ollama 地址格式无效"},
      {"control char", with([](auto& s) { s.ollama_origin = "http://127.0.0.1:1\t1434"; }), "Ollama 地址格式无效"},
      {"https", with([](auto& s) { s.ollama_origin = "https://127.0.0.1:11434"; }),
       "Ollama 仅允许连接本机 http://127.0.0.1 地址"},
      {"private address, harness", with([](auto& s) { s.provider = "harness"; s.ollama_origin = "http://192.168.1.2:11434"; }),
       "Ollama 仅允许连接本机 http://127.0.0.1 地址"},
      {"double slash path", with([](auto& s) { s.ollama_origin = "http://127.0.0.1:11434//"; }), "Ollama 地址不能包含额外路径"},
      {"api path", with([](auto& s) { s.ollama_origin = "http://localhost:11434/api"; }), "Ollama 地址不能包含额外路径"},
      {"gateway model not listed", with([](auto& s) { s.provider = "gateway"; s.gateway_model = "m2"; }),
       "请登录并选择可用的 Tavo Gateway 模型"},
  };
  // The gateway is signed in with only m1 listed, so m2 in the last case is refused.
  auto gateway = [] { return GatewayModels{true, {"m1"}}; };
  for (const auto& c : cases) {
    auto saved = knowledge_ai::save_knowledge_ai_settings(app_, c.settings, gateway);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
  }
  // Checked once after every case, which shows that none of the refused saves created the file.
  EXPECT_FALSE(std::filesystem::exists(file())) << "a refused save writes nothing";
}

TEST_F(SettingsTest, SaveNormalisesAndWritesAPrivateFile) {
  struct Case {
    std::string origin;
    std::string stored;
  } origins[] = {
      {"http://localhost:11434/", "http://localhost:11434"},
      {"  http://[::1]:11434  ", "http://[::1]:11434"},
      {"HTTP://LocalHost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
  };
  // Normalisation trims blanks, drops a trailing slash and lowercases the scheme and host.
  // Brackets around an IPv6 host and any port are kept.
  for (const auto& c : origins) {
    auto stored = knowledge_ai::normalize_ollama_origin(c.origin);
    ASSERT_TRUE(stored) << c.origin << ": " << stored.error();
    EXPECT_EQ(*stored, c.stored);
  }

  // The model name is 125 m's followed by CJK characters and padded with blanks. Trimming and then
  // cutting to 120 leaves exactly 120 m's. The padded " m1 " is trimmed to m1 before it is looked
  // up in the gateway list.
  KnowledgeAiSettings s{.provider = "gateway",
                        .ollama_origin = "http://localhost:11434/",
                        .ollama_model = "  " + std::string(125, 'm') + "模型模型模型 ",
                        .gateway_model = " m1 ",
                        .ocr_provider = "paddle"};
  auto saved = knowledge_ai::save_knowledge_ai_settings(app_, s, [] { return GatewayModels{true, {"m1"}}; });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->ollama_model, std::string(120, 'm'));
  EXPECT_EQ(saved->gateway_model, "m1");
  // The file is indented by two spaces, has its keys in field order and ends without a trailing
  // newline.
  EXPECT_EQ(support::read_file(file()).value(),
            "{\n  \"provider\": \"gateway\",\n  \"ollamaOrigin\": \"http://localhost:11434\",\n  \"ollamaModel\": \"" +
                std::string(120, 'm') + "\",\n  \"gatewayModel\": \"m1\",\n  \"ocrProvider\": \"paddle\"\n}");
  // The file's mode must be 0600, readable and writable by its owner alone.
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(same(knowledge_ai::load_knowledge_ai_settings(app_), *saved));

  // Signed out: gateway refused, any other provider stores the model unchecked.
  s.provider = "gateway";
  // A default GatewayModels, holding no models, is what this signed-out case passes.
  auto signed_out = [] { return GatewayModels{}; };
  EXPECT_FALSE(knowledge_ai::save_knowledge_ai_settings(app_, s, signed_out));
  s.provider = "auto";
  EXPECT_TRUE(knowledge_ai::save_knowledge_ai_settings(app_, s, signed_out));
}

// With no data folder, loading quietly gives the defaults, while saving fails with a message that
// starts with the location error.
TEST_F(SettingsTest, NoDataFolder) {
  app_.data_dir_.reset();
  EXPECT_TRUE(same(knowledge_ai::load_knowledge_ai_settings(app_), {}));
  auto saved = knowledge_ai::save_knowledge_ai_settings(app_, {}, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("无法定位知识模型设置: ")) << saved.error();
}

// The command ignores unknown keys, fills absent ones from the defaults, normalises the origin and
// answers the saved settings with keys in field order. A null where a string belongs fails with a
// type error instead of falling back to a default.
TEST_F(SettingsTest, CommandAnswersTheSavedSettingsInOrder) {
  support::Json arg = {{"ocrProvider", "vision"}, {"unknown", 1}, {"ollamaOrigin", "http://127.0.0.1:11434/"}};
  auto answer = knowledge_ai::knowledge_ai_settings_save(app_, arg, {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"provider":"auto","ollamaOrigin":"http://127.0.0.1:11434","ollamaModel":"",)"
                            R"("gatewayModel":"","ocrProvider":"vision"})");
  EXPECT_EQ(knowledge_ai::knowledge_ai_settings_save(app_, {{"provider", nullptr}}, {}).error(),
            "invalid type: null, expected a string");
}
