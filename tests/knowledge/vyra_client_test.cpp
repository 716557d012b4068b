// The remote knowledge client against a fake service on loopback: requests,
// error texts and the login-generation checks.
#include "knowledge/vyra_client.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "account/account_state.h"
#include "commands/command_registry.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/fake_handler_service.h"

namespace knowledge {
namespace {

using testing_support::FakeHandlerService;

// account() reads generation_ on each call and yields the token "tok" unless token_error_ is set.
// generation_ starts at 3, and a handler can raise it mid-request.
class VyraClient : public ::testing::Test {
 protected:
  VyraAccount account() {
    return {[this] { return generation_.load(); },
            [this]() -> support::Result<std::string> {
              if (token_error_) return support::fail(*token_error_);
              return std::string("tok");
            },
            service_.origin()};
  }
  // Every later request gets this same answer; the lambda copies its arguments, so it outlives
  // them.
  void answer(int status, std::string body, std::optional<std::string> type = "application/json") {
    service_.set_handler([=](const FakeHandlerService::Request&) { return FakeHandlerService::Answer{status, body, type}; });
  }

  FakeHandlerService service_;
  std::atomic<uint64_t> generation_{3};
  std::optional<std::string> token_error_;
};

// The parsed value is equal as JSON, but the command's reply dumps its keys sorted ascending at
// each level: "a" comes before "z" and "b" before "y".
TEST_F(VyraClient, GetSendsTheTokenAndThePageGetsTheValueWithKeysAscending) {
  answer(200, R"({"z":1,"a":[{"y":true,"b":null}]})");
  auto value = vyra_get_json(account(), "/api/client/v1/spaces");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"z":1,"a":[{"y":true,"b":null}]})"));

  // The command's reply, which keeps the order of whatever it is built from,
  // is what reaches the page.
  testing_support::FakeApp app;
  app.states().manage(std::make_shared<account::AccountState>());
  account::account_state(app).cache_token("tok", std::chrono::steady_clock::now());
  testing_support::EnvVarGuard origin("TAVO_VYRA_ORIGIN", service_.origin());
  commands::CommandRegistry table;
  register_vyra_commands(table);
  auto reply = table.find("knowledge_vyra_spaces")->body(app, commands::CommandArgs());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"a":[{"b":null,"y":true}],"z":1})");

  // The first recorded request is the vyra_get_json call, which carries the bearer token and the
  // client's user agent.
  auto sent = service_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/client/v1/spaces");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("user-agent"), "Tavo-Rizo-Knowledge/0.6.3");
}

// Each case is checked against both calls with their own prefixes; the deeply nested answer is
// refused at the 512-level limit.
TEST_F(VyraClient, FailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string get_error;     // prefix
    std::string search_error;  // prefix
  } cases[] = {
      {"401", 401, "{}", "登录状态已失效，请重新登录", "登录状态已失效，请重新登录"},
      {"500", 500, "{}", "Vyra 请求失败: HTTP 500", "Vyra 搜索失败: HTTP 500"},
      {"404", 404, "{}", "Vyra 请求失败: HTTP 404", "Vyra 搜索失败: HTTP 404"},
      {"HTML", 200, "<html></html>", "解析 Vyra 响应失败: ", "解析 Vyra 搜索结果失败: "},
      // Copying the answer into a reply recurses per level.
      {"100,000 nested arrays", 200, std::string(100'000, '[') + std::string(100'000, ']'),
       "解析 Vyra 响应失败: nesting deeper than 512 levels", "解析 Vyra 搜索结果失败: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto got = vyra_get_json(account(), "/api/client/v1/spaces");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.get_error)) << c.name << ": " << got.error();
    auto searched = vyra_search(account(), "q", std::nullopt);
    ASSERT_FALSE(searched) << c.name;
    EXPECT_TRUE(searched.error().starts_with(c.search_error)) << c.name << ": " << searched.error();
  }

  // A token failure is passed through with its text unchanged and no prefix.
  token_error_ = "尚未登录";
  EXPECT_EQ(vyra_get_json(account(), "/x").error(), "尚未登录");
  EXPECT_EQ(vyra_search(account(), "q", std::nullopt).error(), "尚未登录");

  // nowhere copies the account but points at a different origin, so both calls fail to connect.
  VyraAccount nowhere = account();
  token_error_.reset();
  nowhere.origin = "http://127.0.0.1:1";
  EXPECT_TRUE(vyra_get_json(nowhere, "/x").error().starts_with("连接 Vyra 失败: "));
  EXPECT_TRUE(vyra_search(nowhere, "q", std::nullopt).error().starts_with("连接 Vyra 失败: "));
}

// The handler raises the generation while it answers, so the answer arrives under a different
// login and is dropped with kVyraAccountChangedText.
TEST_F(VyraClient, AnAccountChangeDropsTheAnswer) {
  // Sign-out while the service answers: the answer is dropped.
  service_.set_handler([this](const FakeHandlerService::Request&) {
    ++generation_;
    return FakeHandlerService::Answer{200, "[]"};
  });
  EXPECT_EQ(vyra_get_json(account(), "/x").error(), kVyraAccountChangedText);
  EXPECT_EQ(vyra_search(account(), "q", std::nullopt).error(), kVyraAccountChangedText);

  // A change while the token is fetched: nothing is sent.
  size_t sent = service_.requests().size();
  VyraAccount changing = account();
  // Raising the generation inside the token fetch fails the check before any request is sent, so
  // the request count stays the same.
  changing.access_token = [this]() -> support::Result<std::string> {
    ++generation_;
    return std::string("tok");
  };
  EXPECT_EQ(vyra_get_json(changing, "/x").error(), kVyraAccountChangedText);
  EXPECT_EQ(service_.requests().size(), sent);
  // Equal generations pass the check.
  EXPECT_TRUE(check_account_generation(4, 4));
}

// The query is trimmed ("  知识 " becomes "知识"), and the limit is 20. An absent space is sent as
// null, while "" and "a/b" are sent exactly as given; the body's keys are sorted.
TEST_F(VyraClient, SearchBodyAndQueryLimits) {
  answer(200, R"({"results":[]})");
  struct Case {
    std::optional<std::string> space;
    std::string body;
  } cases[] = {
      {std::nullopt, R"({"limit":20,"query":"知识","spaceId":null})"},
      {"", R"({"limit":20,"query":"知识","spaceId":""})"},
      {"a/b", R"({"limit":20,"query":"知识","spaceId":"a/b"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vyra_search(account(), "  知识 ", c.space));
    auto sent = service_.requests().back();
    EXPECT_EQ(sent.target, "/api/client/v1/search");
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("content-type"), "application/json");
  }
  // The limits count the trimmed query: 200 characters pass, 201 fail, and a blank query fails.
  // Only the first of these three sends anything, hence sent + 1.
  size_t sent = service_.requests().size();
  EXPECT_TRUE(vyra_search(account(), " " + std::string(200, 'x') + " ", std::nullopt));
  EXPECT_EQ(vyra_search(account(), std::string(201, 'x'), std::nullopt).error(), "搜索关键词不能超过 200 个字符");
  EXPECT_EQ(vyra_search(account(), "   ", std::nullopt).error(), "搜索关键词不能为空");
  EXPECT_EQ(service_.requests().size(), sent + 1);
}

// Both page commands refuse each malformed id with the same text. The app manages no account state
// here, so the ids fail on the check alone.
TEST_F(VyraClient, CommandsRefuseBadIdsBeforeSending) {
  commands::CommandRegistry table;
  register_vyra_commands(table);
  testing_support::FakeApp app;
  for (auto [command, arg] : {std::pair{"knowledge_vyra_pages", "spaceId"}, std::pair{"knowledge_vyra_page", "pageId"}}) {
    for (const char* id : {"", "a/b", "a.b", "../x", "a b"}) {
      commands::CommandArgs args;
      args.set(arg, std::string(id));
      auto reply = table.find(command)->body(app, args);
      ASSERT_FALSE(reply) << command << id;
      EXPECT_EQ(reply.error(), "知识库项目 ID 无效") << command << id;
    }
  }
}

}  // namespace
}  // namespace knowledge
