/*
 * Tests the knowledge analysis engines: the ollama chat call against a fake HTTP server, the
 * gateway chat call through a local bridge, and dispatch_knowledge_analysis, which picks engines
 * by the provider setting under one shared time budget. outcome() turns each result into one
 * comparable string, either "ok:provider/model/text" or "error:message". The dispatch tests swap
 * the real engines for FakeEngines, whose clock the test moves by hand, so the budget checks never
 * wait on real time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "knowledge_ai/gateway_chat.h"
#include "knowledge_ai/knowledge_analysis.h"
#include "knowledge_ai/ollama_chat.h"
#include "support/fake_http_service.h"

using knowledge_ai::AnalysisDuration;
using knowledge_ai::AnalysisReply;
using knowledge_ai::KnowledgeAiSettings;
using testing_support::FakeHttpService;
using namespace std::chrono_literals;

namespace {

std::string outcome(const support::Result<AnalysisReply>& reply) {
  return reply ? "ok:" + reply->provider + "/" + reply->model + "/" + reply->text : "error:" + reply.error();
}

// An empty model is refused before any connection, which is why the case with the unreachable
// origin still gets the choose-model text.
KnowledgeAiSettings ollama_settings(const std::string& origin, const std::string& model = "qwen2.5") {
  KnowledgeAiSettings settings;
  settings.provider = "ollama";
  settings.ollama_origin = origin;
  settings.ollama_model = model;
  return settings;
}

}  // namespace

// The reply content is trimmed ("  回答  " becomes "回答"); the body's keys are sorted, with stream
// false and temperature 0.2.
TEST(OllamaChat, SendsTheChatRequestAndReadsTheAnswer) {
  FakeHttpService ollama;
  ollama.answer("POST", "/api/chat", {200, R"({"message":{"role":"assistant","content":"  回答  "}})"});
  auto reply = knowledge_ai::call_ollama_chat(ollama_settings(ollama.origin()), "问题", 10s);
  EXPECT_EQ(outcome(reply), "ok:ollama/qwen2.5/回答");
  auto sent = ollama.requests("/api/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"messages":[{"content":"问题","role":"user"}],"model":"qwen2.5","options":{"temperature":0.2},"stream":false})");
}

TEST(OllamaChat, FailureTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected_prefix;
  } cases[] = {
      {"server error", 500, "{}", "error:Ollama 请求失败: "},
      {"not JSON", 200, "hello", "error:解析 Ollama 响应失败: "},
      {"blank content", 200, R"({"message":{"content":" \n"}})", "error:Ollama 没有返回分析内容"},
      {"content not a string", 200, R"({"message":{"content":5}})", "error:Ollama 没有返回分析内容"},
      {"message not an object", 200, R"({"message":"x"})", "error:Ollama 没有返回分析内容"},
      {"answer over 8 MiB", 200, R"({"message":{"content":")" + std::string(8 << 20, 'x') + R"("}})",
       "error:解析 Ollama 响应失败: 响应超过 8 MiB"},
      {"100,000 nested arrays", 200, std::string(100'000, '[') + std::string(100'000, ']'),
       "error:解析 Ollama 响应失败: nesting deeper than 512 levels"},
  };
  // Each case starts a fresh server, so answers from earlier cases never mix in.
  for (const auto& c : cases) {
    FakeHttpService ollama;
    ollama.answer("POST", "/api/chat", {c.status, c.body});
    auto got = outcome(knowledge_ai::call_ollama_chat(ollama_settings(ollama.origin()), "p", 10s));
    // rfind(prefix, 0) == 0 means the text starts with the prefix.
    EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << got;
  }
  EXPECT_EQ(outcome(knowledge_ai::call_ollama_chat(ollama_settings("http://127.0.0.1:1", ""), "p", 10s)),
            "error:请先选择 Ollama 模型");
}

// The server holds the request. The call ends with a connect failure once its 300 ms run out, well
// inside 5 s, and release_all frees the held request before the fake is destroyed.
TEST(OllamaChat, SilentServerEndsWithTheTimeLeft) {
  FakeHttpService ollama;
  ollama.hold("POST", "/api/chat");
  auto started = std::chrono::steady_clock::now();
  auto got = outcome(knowledge_ai::call_ollama_chat(ollama_settings(ollama.origin()), "p", 300ms));
  EXPECT_EQ(got.rfind("error:连接 Ollama 失败: ", 0), 0u) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ollama.release_all();
}

namespace {

// A signed-in, available gateway offering the single model deep-chat with the given output limit.
gateway_bridge::GatewayStatus gateway_with(uint64_t max_output_tokens) {
  gateway_bridge::GatewayStatus status;
  status.signed_in = true;
  status.available = true;
  gateway_bridge::GatewayModel model;
  model.model_id = "deep-chat";
  model.max_output_tokens = max_output_tokens;
  status.models.push_back(model);
  return status;
}

KnowledgeAiSettings gateway_settings() {
  KnowledgeAiSettings settings;
  settings.provider = "gateway";
  settings.gateway_model = "deep-chat";
  return settings;
}

}  // namespace

// The expected pairs fit max_tokens as the smaller of the limit and 4096 (8192 gives 4096, 1024
// gives 1024). They fit the timeout header as the time left less 500 ms, but at least 1 (10 s
// gives 9500, 400 ms gives 1).
TEST(GatewayChat, SendsThroughTheBridge) {
  struct Case {
    uint64_t max_output;
    AnalysisDuration left;
    std::string max_tokens;
    std::string budget;
  } cases[] = {{8192, 10s, "4096", "9500"}, {1024, 400ms, "1024", "1"}};
  for (const auto& c : cases) {
    FakeHttpService bridge;
    bridge.answer("POST", "/gateway/tok/v1/chat/completions",
                  {200, R"({"choices":[{"message":{"role":"assistant","content":" 结论 "}}]})"});
    auto reply = knowledge_ai::call_gateway_chat_with(gateway_with(c.max_output), bridge.origin() + "/gateway/tok/v1",
                                                      gateway_settings(), "问题", c.left);
    EXPECT_EQ(outcome(reply), "ok:tavo-gateway/deep-chat/结论");
    auto sent = bridge.requests("/gateway/tok/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"max_tokens":)" + c.max_tokens +
                                R"(,"messages":[{"content":"问题","role":"user"}],"model":"tavo-gateway:deep-chat","stream":false})");
    // The request carries this fixed bearer key whatever the bridge path is.
    EXPECT_EQ(sent[0].header("authorization"), "Bearer loopkey-hatch");
    EXPECT_EQ(sent[0].header("x-tavo-knowledge-timeout-ms"), c.budget);
  }
}

// Only specific error codes get their own text: wallet_unavailable on 503 and balance_exhausted on
// 429. Any other code or an unreadable body falls back to the generic text with the status; a 200
// with an unreadable body, empty choices or blank content each gets its own text.
TEST(GatewayChat, AnswerTable) {
  const std::string generic = "Tavo Gateway 知识分析失败（HTTP {}），可在账号诊断中查看请求编号";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {401, R"({"error":{"code":"x"}})", "Tavo Gateway 登录已失效，请重新登录"},
      {503, R"({"error":{"code":"wallet_unavailable"}})", "Gateway 账本暂时不可用，请稍后重试"},
      {503, R"({"error":{"code":"upstream_down"}})", "Tavo Gateway 知识分析失败（HTTP 503），可在账号诊断中查看请求编号"},
      {429, R"({"error":{"code":"balance_exhausted"}})", "Tavo Gateway 余额不足"},
      {429, "not json", "Tavo Gateway 知识分析失败（HTTP 429），可在账号诊断中查看请求编号"},
      {200, "not json", "知识模型响应格式无效"},
      {200, R"({"choices":[]})", "Tavo Gateway 没有返回知识分析内容"},
      {200, R"({"choices":[{"message":{"content":"  "}}]})", "Tavo Gateway 没有返回知识分析内容"},
  };
  for (const auto& c : cases) {
    FakeHttpService bridge;
    bridge.answer("POST", "/v1/chat/completions", {c.status, c.body});
    auto reply = knowledge_ai::call_gateway_chat_with(gateway_with(4096), bridge.origin() + "/v1", gateway_settings(),
                                                      "p", 10s);
    EXPECT_EQ(outcome(reply), "error:" + c.expected) << c.status << " " << c.body;
  }
}

// An unavailable gateway and a model missing from the list give the same pick text, and a missing
// bridge origin gives the bridge-not-started text; none of the three reaches the bridge.
TEST(GatewayChat, RefusedBeforeAnyRequest) {
  FakeHttpService bridge;
  auto signed_out = gateway_with(4096);
  signed_out.available = false;
  auto other_model = gateway_settings();
  other_model.gateway_model = "gone";
  const std::string pick = "error:请登录并选择可用的 Tavo Gateway 模型";
  EXPECT_EQ(outcome(knowledge_ai::call_gateway_chat_with(signed_out, bridge.origin(), gateway_settings(), "p", 10s)),
            pick);
  EXPECT_EQ(outcome(knowledge_ai::call_gateway_chat_with(gateway_with(4096), bridge.origin(), other_model, "p", 10s)),
            pick);
  EXPECT_EQ(outcome(knowledge_ai::call_gateway_chat_with(gateway_with(4096), std::nullopt, gateway_settings(), "p", 10s)),
            "error:Tavo Gateway 本机桥接未启动");
  EXPECT_EQ(bridge.requests("/chat/completions").size(), 0u);
}

namespace {

// Engines that record what they were given and answer as told.
struct FakeEngines {
  std::vector<std::string> calls;
  std::vector<AnalysisDuration> lefts;
  std::map<std::string, support::Result<AnalysisReply>> answers;
  knowledge_ai::AnalysisClock::time_point now{};

  // Each engine records its name and the time it was given, then returns its canned answer;
  // answers.at throws when a test has none set. now returns the field, so a test moves time by
  // changing it.
  knowledge_ai::AnalysisEngines engines() {
    knowledge_ai::AnalysisEngines e;
    auto engine = [this](std::string name) {
      return [this, name](const std::string&, AnalysisDuration left) -> support::Result<AnalysisReply> {
        calls.push_back(name);
        lefts.push_back(left);
        return answers.at(name);
      };
    };
    e.harness = engine("harness");
    e.ollama = engine("ollama");
    e.gateway = engine("gateway");
    e.now = [this] { return now; };
    return e;
  }
};

}  // namespace

// "auto" asks the harness first and asks ollama only when the harness fails and an ollama model is
// set; when both fail, their errors are joined with "；". "local" calls nothing, and provider names
// match case-sensitively.
TEST(KnowledgeAnalysis, ProviderRule) {
  auto ok = [](std::string provider) { return AnalysisReply{"text", provider, "m"}; };
  struct Case {
    const char* name;
    std::string provider;
    std::string ollama_model;
    bool harness_ok;
    bool ollama_ok;
    std::string expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"auto, harness answers", "auto", "q", true, true, "ok:harness/m/text", {"harness"}},
      {"auto, no ollama model", "auto", "", false, true, "error:H", {"harness"}},
      {"auto, ollama answers", "auto", "q", false, true, "ok:ollama/m/text", {"harness", "ollama"}},
      {"auto, both fail", "auto", "q", false, false, "error:H；O", {"harness", "ollama"}},
      {"local", "local", "q", true, true, "error:当前使用纯本地结构化模式", {}},
      {"ollama", "ollama", "q", true, true, "ok:ollama/m/text", {"ollama"}},
      {"harness", "harness", "q", true, true, "ok:harness/m/text", {"harness"}},
      {"gateway", "gateway", "q", true, true, "ok:tavo-gateway/m/text", {"gateway"}},
      {"case-sensitive", "Auto", "q", true, true, "error:不支持的知识模型提供方", {}},
  };
  for (const auto& c : cases) {
    FakeEngines fake;
    fake.answers.emplace("harness", c.harness_ok ? support::Result<AnalysisReply>(ok("harness")) : support::fail("H"));
    fake.answers.emplace("ollama", c.ollama_ok ? support::Result<AnalysisReply>(ok("ollama")) : support::fail("O"));
    fake.answers.emplace("gateway", ok("tavo-gateway"));
    KnowledgeAiSettings settings;
    settings.provider = c.provider;
    settings.ollama_model = c.ollama_model;
    auto reply = knowledge_ai::dispatch_knowledge_analysis(fake.engines(), settings, "p", 60s);
    EXPECT_EQ(outcome(reply), c.expected) << c.name;
    EXPECT_EQ(fake.calls, c.calls) << c.name;
  }
}

// A 300 s request reaches the harness as 150 s, and a zero budget fails before any engine is
// called.
TEST(KnowledgeAnalysis, BudgetIsCappedAndChecked) {
  const std::string budget_error = "error:知识分析已达到总时间上限，已停止；未保存半成品，请拆分资料后重试";
  FakeEngines fake;
  fake.answers.emplace("harness", AnalysisReply{"t", "harness", "m"});
  KnowledgeAiSettings settings;
  settings.provider = "harness";
  ASSERT_TRUE(knowledge_ai::dispatch_knowledge_analysis(fake.engines(), settings, "p", 300s));
  EXPECT_EQ(fake.lefts.at(0), AnalysisDuration(150s));

  FakeEngines zero;
  EXPECT_EQ(outcome(knowledge_ai::dispatch_knowledge_analysis(zero.engines(), settings, "p", 0s)), budget_error);
  EXPECT_TRUE(zero.calls.empty());

  // In "auto" the harness used up the whole budget: Ollama is not asked.
  FakeEngines slow;
  slow.answers.emplace("ollama", AnalysisReply{"t", "ollama", "m"});
  auto engines = slow.engines();
  // The replacement harness moves the clock on by exactly the time it was given, so none is left
  // for ollama; it records nothing, which keeps slow.calls empty.
  engines.harness = [&](const std::string&, AnalysisDuration left) -> support::Result<AnalysisReply> {
    slow.now += left;
    return support::fail("H");
  };
  settings.provider = "auto";
  settings.ollama_model = "q";
  EXPECT_EQ(outcome(knowledge_ai::dispatch_knowledge_analysis(engines, settings, "p", 10s)), budget_error);
  EXPECT_TRUE(slow.calls.empty());
}
