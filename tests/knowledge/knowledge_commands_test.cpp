// The card, question and engine-status commands as a page calls them: a JSON
// payload through the command table and its job, a JSON answer back.
#include "knowledge/knowledge_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "commands/command_registry.h"
#include "gateway_bridge/gateway_state.h"
#include "knowledge/model_fixture.h"
#include "knowledge_parsing/ocr_languages.h"
#include "shell/dispatch_fixture.h"
#include "support/env_var_guard.h"
#include "support/temp_dir.h"

namespace knowledge {
namespace {

using support::Json;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class KnowledgeCommandsTest : public KnowledgeModelTest {
 protected:
  KnowledgeCommandsTest() { register_knowledge_commands(commands::command_registry()); }
  ~KnowledgeCommandsTest() override { commands::command_registry().reset(); }

  // The answer: ok with the reply, or not ok with the error text.
  dispatch_testing::Answer call(const std::string& command, Json payload) {
    bool matched = false;
    auto resolver = dispatch_testing::dispatch_from_main(app_, command, std::move(payload), &matched);
    EXPECT_TRUE(matched) << command;
    auto answer = resolver->wait();
    EXPECT_TRUE(answer) << command << " never answered";
    return answer.value_or(dispatch_testing::Answer{false, Json("no answer")});
  }
  Json ok(const std::string& command, Json payload) {
    auto answer = call(command, std::move(payload));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
};

TEST_F(KnowledgeCommandsTest, CardsAndQuestionsThroughTheCommandTable) {
  use_engine("local");
  auto libraries = ok("knowledge_library_create", {{"name", "手册"}, {"description", ""}});
  std::string library = libraries[0]["id"];
  auto imported = ok("knowledge_import", {{"libraryId", library},
                                          {"paths", Json::array({user_file("检索.md", "# 检索\n\n检索片段时先按关键词匹配，再按得分排序。")})}});
  std::string source = imported["sources"][0]["id"];

  auto generated = ok("knowledge_card_generate", {{"sourceId", source}});
  ASSERT_EQ(generated.size(), 1u);
  const Json card = generated[0];
  EXPECT_EQ(keys_of(card), (std::vector<std::string>{"id", "libraryId", "sourceId", "title", "content", "summary",
                                                     "keyPoints", "tags", "citations", "analysisNote", "generator",
                                                     "status", "createdAt", "updatedAt"}));
  EXPECT_EQ(card["title"], "检索");
  EXPECT_EQ(card["tags"], Json::array({"检索", "md"}));
  EXPECT_EQ(card["generator"], "local-structure-v2");
  EXPECT_EQ(card["citations"], Json::array());
  EXPECT_TRUE(card["createdAt"].is_number_unsigned());
  EXPECT_EQ(ok("knowledge_card_list", {{"libraryId", library}}), generated);

  auto answer = ok("knowledge_query", {{"libraryId", library}, {"query", "关键词"}});
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"answer", "matches", "provider", "model"}));
  ASSERT_EQ(answer["matches"].size(), 1u);
  EXPECT_EQ(keys_of(answer["matches"][0]),
            (std::vector<std::string>{"sourceId", "sourceName", "chunkId", "snippet", "page", "section", "score"}));
  EXPECT_EQ(answer["matches"][0]["page"], nullptr);
  EXPECT_EQ(answer["matches"][0]["section"], "检索");
  EXPECT_EQ(answer["provider"], "local-search");
  EXPECT_EQ(answer["answer"], "已从 1 份本地资料中找到 1 个相关原文片段。每条结果都保留页码或章节位置，可直接核对来源。");

  EXPECT_EQ(ok("knowledge_card_remove", {{"cardId", card["id"]}}), Json::array());
  EXPECT_EQ(ok("knowledge_card_list", {{"libraryId", library}}), Json::array());
}

TEST_F(KnowledgeCommandsTest, BadPayloadsAndFailuresAnswerTheirText) {
  use_engine("ollama");
  ollama_.answer("POST", "/api/chat", {500, "{}", {}});
  auto libraries = ok("knowledge_library_create", {{"name", "手册"}, {"description", ""}});
  std::string library = libraries[0]["id"];
  auto imported = ok("knowledge_import", {{"libraryId", library}, {"paths", Json::array({user_file("a.md", "正文内容")})}});
  std::string source = imported["sources"][0]["id"];

  struct Case {
    const char* name;
    const char* command;
    Json payload;
    std::string expected;  // the error text, or its start when it ends in ": "
  } cases[] = {
      {"id of the wrong type", "knowledge_card_generate", {{"sourceId", 5}},
       "invalid args `sourceId` for command `knowledge_card_generate`: "},
      {"missing id", "knowledge_card_remove", Json::object(),
       "invalid args `cardId` for command `knowledge_card_remove`: "},
      {"payload not an object", "knowledge_card_list", Json::array(),
       "invalid args `libraryId` for command `knowledge_card_list`: "},
      {"query of the wrong type", "knowledge_query", {{"libraryId", library}, {"query", Json::array({"a"})}},
       "invalid args `query` for command `knowledge_query`: "},
      {"model error, no local card", "knowledge_card_generate", {{"sourceId", source}}, "Ollama 请求失败: "},
      {"unknown card", "knowledge_card_remove", {{"cardId", "0123456789abcdef0123456789abcdef"}}, "知识卡片不存在"},
      {"bad library id", "knowledge_card_list", {{"libraryId", "a b"}}, "知识库项目 ID 无效"},
      {"empty question", "knowledge_query", {{"libraryId", library}, {"query", "  "}}, "问题不能为空"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok) << c.name;
    ASSERT_TRUE(answer.value.is_string()) << c.name;
    std::string text = answer.value;
    if (c.expected.ends_with(": ")) EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
    else EXPECT_EQ(text, c.expected) << c.name;
  }
  EXPECT_EQ(ok("knowledge_card_list", {{"libraryId", library}}), Json::array());

  // A failing engine is no failure of a question.
  auto answer = ok("knowledge_query", {{"libraryId", library}, {"query", "正文"}});
  EXPECT_EQ(answer["provider"], "local-search");
}

TEST_F(KnowledgeCommandsTest, EngineStatusReport) {
  gateway_bridge::register_gateway_session_state(app_);
  use_engine("ollama");
  ollama_.answer("GET", "/api/tags", {200, R"({"models":[{"name":"qwen-test"},{"model":"x"}]})", {}});
  auto status = ok("knowledge_ai_status", Json::object());
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"settings", "harnessAvailable", "ollamaAvailable",
                                                       "ollamaModels", "gateway", "visionAvailable", "paddleOcr"}));
  EXPECT_EQ(status["settings"]["provider"], "ollama");
  EXPECT_EQ(status["harnessAvailable"], false);  // ZEL_BIN names no file
  EXPECT_EQ(status["ollamaAvailable"], true);
  EXPECT_EQ(status["ollamaModels"], Json::array({"qwen-test"}));
  EXPECT_EQ(status["visionAvailable"], true);  // chi_sim and eng are installed with the build tools
  EXPECT_EQ(status["paddleOcr"]["installed"], false);
}

// A page that sends many status calls at once gets one answer, from one
// engine built for the data as it is; changed data is probed again.
TEST_F(KnowledgeCommandsTest, ManyStatusCallsShareOneProbe) {
  gateway_bridge::register_gateway_session_state(app_);
  use_engine("local");
  // Data of its own, so that no earlier probe of this process answers.
  testing_support::TempDir data;
  for (const char* name : {"chi_sim.traineddata", "eng.traineddata"})
    std::filesystem::copy_file(std::filesystem::path("/usr/share/tesseract-ocr/5/tessdata") / name, data / name);
  testing_support::EnvVarGuard prefix("TESSDATA_PREFIX", data.path().string());

  auto status_burst = [&](int calls) {
    std::vector<std::shared_ptr<dispatch_testing::RecordingResolver>> pending;
    for (int i = 0; i < calls; ++i)
      pending.push_back(dispatch_testing::dispatch_from_main(app_, "knowledge_ai_status", Json::object()));
    std::vector<Json> answers;
    for (auto& resolver : pending) {
      auto answer = resolver->wait();
      EXPECT_TRUE(answer && answer->ok);
      if (answer) answers.push_back(answer->value["visionAvailable"]);
    }
    return answers;
  };

  size_t before = knowledge_parsing::language_probes_made();
  auto answers = status_burst(200);
  ASSERT_EQ(answers.size(), 200u);
  for (const auto& vision : answers) EXPECT_EQ(vision, true);
  EXPECT_EQ(knowledge_parsing::language_probes_made() - before, 1u);

  // Without the Chinese data the answer changes, again from one probe.
  std::filesystem::remove(data / "chi_sim.traineddata");
  before = knowledge_parsing::language_probes_made();
  answers = status_burst(50);
  ASSERT_EQ(answers.size(), 50u);
  for (const auto& vision : answers) EXPECT_EQ(vision, false);
  EXPECT_EQ(knowledge_parsing::language_probes_made() - before, 1u);
}

}  // namespace
}  // namespace knowledge
