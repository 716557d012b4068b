#pragma once
// A knowledge folder under a FakeApp with the engine settings pointed at a
// fake Ollama on loopback, and a fake model that reads the material it is
// sent and quotes from it the way a well-behaved model would.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "knowledge/knowledge_app_fixture.h"
#include "knowledge_ai/settings.h"
#include "support/env_var_guard.h"
#include "support/fake_http_service.h"
#include "support/json.h"
#include "support/utf8_text.h"

namespace knowledge {

inline constexpr const char* kTestModel = "qwen-test";

// `count` characters of `text` from character `from` on.
inline std::string scalars(std::string_view text, size_t from, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < from && i < text.size(); ++n) i += support::code_point_at(text, i).length;
  return std::string(support::first_scalars(text.substr(i), count));
}

// The prompt of an Ollama chat request.
inline std::string prompt_of(const testing_support::TestHttpRequest& request) {
  return support::Json::parse(request.body)["messages"][0]["content"].get<std::string>();
}

inline testing_support::FakeHttpService::Answer ollama_reply(const std::string& content) {
  return {200, support::dump_json(support::Json{{"message", {{"role", "assistant"}, {"content", content}}}}), {}};
}

// Answers card prompts. A group call quotes 20 characters from the middle of
// its first chunk; a merge call keeps the first citation of its first
// partial result. `twist` may change the citation before it is sent.
class QuotingModel {
 public:
  using Twist = std::function<void(bool merge, support::Json& citation, const support::Json& material,
                                   const std::map<std::string, std::string>& seen_chunks)>;

  explicit QuotingModel(Twist twist = {}) : twist_(std::move(twist)) {}

  testing_support::FakeHttpService::Answer operator()(const testing_support::TestHttpRequest& request) {
    std::string prompt = prompt_of(request);
    const std::string open = "<MATERIAL>\n";
    size_t begin = prompt.find(open) + open.size();
    auto material = support::Json::parse(prompt.substr(begin, prompt.rfind("\n</MATERIAL>") - begin));
    std::lock_guard lock(mutex_);
    tasks_.push_back(prompt.substr(prompt.find("任务：") + 9, prompt.find("。覆盖") - prompt.find("任务：") - 9));
    bool merge = material[0].contains("citations");
    support::Json citation;
    if (merge) {
      citation = material[0]["citations"][0];
    } else {
      for (const auto& pair : material) seen_chunks_[pair["chunkId"].get<std::string>()] = pair["quote"].get<std::string>();
      citation = {{"chunkId", material[0]["chunkId"]}, {"quote", scalars(material[0]["quote"].get<std::string>(), 40, 20)}};
    }
    if (twist_) twist_(merge, citation, material, seen_chunks_);
    support::Json draft = {{"title", merge ? "合并后的卡片" : "分组卡片"},
                           {"summary", "资料的摘要。"},
                           {"keyPoints", support::Json::array({"第一条要点"})},
                           {"tags", support::Json::array({"知识", "测试"})},
                           {"citations", support::Json::array({citation})}};
    return ollama_reply("好的，结果如下：\n" + support::dump_json(draft) + "\n以上。");
  }

  std::vector<std::string> tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_;
  }

 private:
  Twist twist_;
  mutable std::mutex mutex_;
  std::vector<std::string> tasks_;
  std::map<std::string, std::string> seen_chunks_;
};

class KnowledgeModelTest : public KnowledgeAppTest {
 protected:
  KnowledgeModelTest() { app_.states().manage(std::make_shared<account::AccountState>()); }

  void use_engine(const std::string& provider) {
    knowledge_ai::KnowledgeAiSettings settings;
    settings.provider = provider;
    settings.ollama_origin = ollama_.origin();
    settings.ollama_model = kTestModel;
    std::filesystem::create_directories(root());
    std::ofstream(root() / "settings.json") << support::dump_json(knowledge_ai::to_json(settings));
  }

  // Every chat request goes to the model.
  std::shared_ptr<QuotingModel> serve_model(QuotingModel::Twist twist = {}) {
    auto model = std::make_shared<QuotingModel>(std::move(twist));
    ollama_.respond("POST", "/api/chat", [model](const auto& request) { return (*model)(request); });
    return model;
  }

  std::string catalog_bytes() {
    auto bytes = support::read_file(root() / "catalog.json");
    return bytes ? *bytes : std::string();
  }

  testing_support::FakeHttpService ollama_;
  // The harness of "auto" mode is absent, so no real agent is ever started.
  testing_support::EnvVarGuard zel_bin_{"ZEL_BIN", "/nonexistent/zel"};
  testing_support::EnvVarGuard zel_home_{"ZEL_HOME", (dir_ / "zel-home").string()};
};

}  // namespace knowledge
