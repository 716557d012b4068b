// The session exchange against a fake gateway: what is sent, what is refused,
// what is committed, and when the session is reused or renewed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "account/account_commands.h"
#include "account/token_refresh.h"
#include "gateway_bridge/gateway_status.h"
#include "gateway_bridge/session_exchange.h"
#include "gateway_fixture.h"
#include "support/fake_account_service.h"
#include "support/free_port.h"

namespace {

using namespace gateway_testing;
using gateway_bridge::ensure_gateway_session;

// Uses every helper of GatewayFixture as it stands.
class SessionExchangeTest : public GatewayFixture {};

// The answer's api_base has trailing slashes, and the copy returns it trimmed to origin + "/v1".
// Of five offered models, only m1 and "untyped" survive, in answer order. The image-task model,
// the blank-id model and the model with a null output limit are all dropped. The model without a
// task_type is kept and given "chat".
TEST_F(SessionExchangeTest, ACommitSendsTheAccountTokenAndStoresTheCheckedSession) {
  sign_in();
  Json answer = exchange_json();
  answer["api_base"] = gateway_.origin() + "/v1///";
  Json image = model_json("img");
  image["task_type"] = "image";
  Json untyped = model_json("untyped");
  untyped.erase("task_type");
  Json blank_id = model_json(" ");
  Json no_output = model_json("no-output");
  no_output["max_output_tokens"] = nullptr;
  answer["models"] = Json::array({image, model_json("m1"), untyped, blank_id, no_output});
  answer_exchange(answer);

  auto copy = ensure_gateway_session(app_, false);
  ASSERT_TRUE(copy) << copy.error();

  // Exactly one POST goes to the exchange path, carrying the account token as a bearer token. The
  // bodies are compared as parsed JSON, so key order and spacing do not matter.
  auto sent = gateway_.requests(gateway_bridge::kExchangePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kAccountToken);
  EXPECT_EQ(sent[0].header("User-Agent"), "Tavo-Rizo/0.6.3");
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"agent_id":"tavowork-desktop"})"));

  EXPECT_EQ(copy->api_base, gateway_.origin() + "/v1");
  EXPECT_EQ(copy->access_token, kSessionToken);
  EXPECT_EQ(copy->project_id, "proj-1");
  ASSERT_EQ(copy->models.size(), 2u);
  EXPECT_EQ(copy->models[0].model_id, "m1");
  EXPECT_EQ(copy->models[1].model_id, "untyped");
  EXPECT_EQ(copy->models[1].task_type, "chat");

  auto stored = session();
  ASSERT_TRUE(stored);
  // The stored session keeps the wallet from the answer and expires 3600 s after the fake clock's
  // current time. It has no request id until a wallet refresh records one.
  EXPECT_EQ(stored->wallet.available_usd_micros, 5'000'000);
  EXPECT_EQ(stored->expires_at, clock_->now() + 3600s);
  EXPECT_FALSE(stored->last_request_id);

  // The patch is written privately, the page told, the harness asked to restart.
  ASSERT_TRUE(patch_text());
  struct stat st{};
  ASSERT_EQ(::stat(patch().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The patch names the surviving models by their provider-prefixed ids, "untyped" among them.
  EXPECT_NE(patch_text()->find("tavo-gateway:untyped"), std::string::npos);
  // A successful commit sends exactly one notification: available is true and error is null.
  auto told = notifications();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["available"], true);
  EXPECT_EQ(told[0]["error"], nullptr);
  EXPECT_TRUE(restart_requested());
}

// A good session with a known token is committed first, and its patch text is saved. Each bad
// answer below must then leave that session, the saved patch and the restart flag unchanged.
TEST_F(SessionExchangeTest, AnswersThatAreNotTrustedLeaveThePreviousSessionAndPatch) {
  sign_in();
  answer_exchange(exchange_json("previous-token-0123456789abc"));
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  const std::string previous_patch = *patch_text();
  (void)restart_requested();

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;  // compared as a prefix when it ends in ": "
  };
  // without() and set() build edits that are applied to a fresh exchange_json() answer for each
  // case.
  auto without = [](const char* member) { return [member](Json& a) { a.erase(member); }; };
  auto set = [](const char* member, Json value) { return [member, value](Json& a) { a[member] = value; }; };
  // Decoding failures share this prefix. Semantic checks return their own texts instead.
  const std::string parse = "解析 Tavo Gateway 会话失败: ";
  const Case cases[] = {
      {"missing wallet", without("wallet"), parse + "missing field `wallet`"},
      {"null wallet", set("wallet", nullptr), parse + "invalid type: null, expected struct GatewayWallet"},
      {"wallet without currency", set("wallet", Json::object()), parse + "missing field `currency`"},
      {"missing models", without("models"), parse + "missing field `models`"},
      {"a member 513 levels deep",
       [](Json& a) {
         // Starting from [] and wrapping it 512 times gives 513 nested arrays, one level past the
         // 512 the decoder accepts.
         Json deep = Json::array();
         for (int i = 0; i < 512; ++i) deep = Json::array({deep});
         a["extra"] = deep;
       },
       parse + "nesting deeper than 512 levels"},
      {"expires_in as text", set("expires_in", "3600"), parse + "invalid type: string \"3600\", expected u64"},
      {"negative expires_in", set("expires_in", -5), parse + "invalid value: integer `-5`, expected u64"},
      {"model without capabilities",
       [](Json& a) { a["models"][0].erase("capabilities"); }, parse + "missing field `capabilities`"},
      {"unknown provider", set("provider", "other"), "Tavo Gateway 返回了未知供应商"},
      {"provider checked first",
       [](Json& a) {
         // Both the provider and the lifetime are wrong here, yet the provider error is the one
         // reported, so the provider is checked before the lifetime.
         a["provider"] = "other";
         a["expires_in"] = 60;
       },
       "Tavo Gateway 返回了未知供应商"},
      {"lower-case token type", set("token_type", "bearer"), "Tavo Gateway 临时授权无效"},
      {"23-byte token", set("access_token", std::string(23, 'x')), "Tavo Gateway 临时授权无效"},
      {"expires in 60", set("expires_in", 60), "Tavo Gateway 临时授权有效期过短"},
      {"blank project", set("project_id", " \t"), "Tavo Gateway 未返回项目"},
      {"other api base", set("api_base", "https://elsewhere.example/v1"), "Tavo Gateway 返回了不受信任的 API 地址"},
      {"api base with a longer path", set("api_base", gateway_.origin() + "/v1/x"),
       "Tavo Gateway 返回了不受信任的 API 地址"},
      {"only image models",
       [](Json& a) { a["models"][0]["task_type"] = "image"; }, "当前账户暂无可调用的 Tavo Gateway 模型"},
      {"null context window",
       [](Json& a) { a["models"][0]["context_window_tokens"] = nullptr; }, "当前账户暂无可调用的 Tavo Gateway 模型"},
      {"no models", set("models", Json::array()), "当前账户暂无可调用的 Tavo Gateway 模型"},
  };
  // Each call is forced (true), so the still-valid previous session is not reused and a new
  // exchange really happens.
  for (const auto& c : cases) {
    Json answer = exchange_json();
    c.change(answer);
    answer_exchange(answer);
    auto result = ensure_gateway_session(app_, true);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    ASSERT_TRUE(session()) << c.name;
    EXPECT_EQ(session()->access_token, "previous-token-0123456789abc") << c.name;
    EXPECT_EQ(patch_text(), previous_patch) << c.name;
    EXPECT_FALSE(restart_requested()) << c.name;
  }

  // These bodies cannot be built through Json. One is not JSON at all; the other repeats a key,
  // which the decoder rejects. Both are compared by prefix because the JSON library's parse error
  // adds position details.
  const std::pair<std::string, std::string> raw_cases[] = {
      {"not json", parse + "[json.exception.parse_error.101]"},
      {R"({"provider":"tavo-gateway","provider":"x"})", parse + "duplicate field `provider`"},
  };
  for (const auto& [body, error] : raw_cases) {
    answer_exchange_text(body);
    auto result = ensure_gateway_session(app_, true);
    ASSERT_FALSE(result) << body;
    EXPECT_TRUE(result.error().starts_with(error)) << result.error();
    EXPECT_EQ(session()->access_token, "previous-token-0123456789abc");
  }
}

// A 401 gives the re-login error but leaves the stored account session in place. A 503 reports the
// status, and no session or patch is created.
TEST_F(SessionExchangeTest, RefusedAndFailedExchanges) {
  sign_in();
  answer_exchange(exchange_json(), 401);
  auto refused = ensure_gateway_session(app_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tavo Gateway 登录已失效，请重新登录");
  // The account session itself is left alone.
  EXPECT_TRUE(account::has_stored_session(app_));

  answer_exchange(exchange_json(), 503);
  auto failed = ensure_gateway_session(app_, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "连接 Tavo Gateway 失败: HTTP 503 X");
  EXPECT_FALSE(session());
  EXPECT_FALSE(patch_text());

  // Points the gateway origin at a free loopback port where nothing listens. Only the prefix is
  // checked, because the connection error text depends on the system.
  testing_support::EnvVarGuard nowhere("TAVO_GATEWAY_ORIGIN",
                                       "http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()));
  auto unreachable = ensure_gateway_session(app_, false);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("连接 Tavo Gateway 失败: ")) << unreachable.error();
}

// When signed out, the call fails before any request reaches the gateway.
TEST_F(SessionExchangeTest, SignedOutSendsNothing) {
  auto result = ensure_gateway_session(app_, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "尚未登录");
  EXPECT_EQ(exchanges(), 0u);
}

// hold() keeps the exchange pending until release_all(). Waiting for the request to arrive ensures
// the sign-out happens while the request is in flight. The late answer is then dropped: no
// session, no patch and no restart request.
TEST_F(SessionExchangeTest, ASignOutDuringTheExchangeDropsItsResult) {
  sign_in();
  answer_exchange(exchange_json());
  gateway_.hold("POST", gateway_bridge::kExchangePath);
  support::Result<gateway_bridge::GatewaySessionCopy> result = support::fail("not run");
  std::thread exchanging([&] { result = ensure_gateway_session(app_, false); });
  ASSERT_TRUE(gateway_.wait_for_requests(gateway_bridge::kExchangePath, 1));

  ASSERT_TRUE(account::account_logout(app_));
  gateway_.release_all();
  exchanging.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "登录状态已更新，请重试");
  EXPECT_FALSE(session());
  EXPECT_FALSE(std::filesystem::exists(patch()));
  EXPECT_FALSE(restart_requested());
}

// A second unforced call reuses the fresh session without contacting the gateway. A forced call
// exchanges again. If the models are unchanged, the patch stays the same and no restart is
// requested.
TEST_F(SessionExchangeTest, AValidSessionIsReusedAndAForcedCallExchangesAgain) {
  sign_in();
  answer_exchange(exchange_json());
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  EXPECT_TRUE(restart_requested());
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  EXPECT_EQ(exchanges(), 1u);

  // The same models again: the patch is untouched and the harness keeps running.
  auto forced = ensure_gateway_session(app_, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_FALSE(restart_requested());

  // Another model changes the patch: the harness is asked to read it.
  Json changed = exchange_json();
  changed["models"].push_back(model_json("m2"));
  answer_exchange(changed);
  ASSERT_TRUE(ensure_gateway_session(app_, true));
  EXPECT_NE(patch_text()->find("tavo-gateway:m2"), std::string::npos);
  EXPECT_TRUE(restart_requested());
}

// Both threads call while the single exchange is held. After release, each gets the same session
// token, and the gateway saw exactly one exchange.
TEST_F(SessionExchangeTest, CallersArrivingTogetherShareOneExchange) {
  sign_in();
  answer_exchange(exchange_json());
  gateway_.hold("POST", gateway_bridge::kExchangePath);
  std::vector<support::Result<gateway_bridge::GatewaySessionCopy>> results(2, support::fail("not run"));
  std::thread first([&] { results[0] = ensure_gateway_session(app_, false); });
  std::thread second([&] { results[1] = ensure_gateway_session(app_, false); });
  ASSERT_TRUE(gateway_.wait_for_requests(gateway_bridge::kExchangePath, 1));
  gateway_.release_all();
  first.join();
  second.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->access_token, kSessionToken);
  }
  EXPECT_EQ(exchanges(), 1u);
}

// A session counts as fresh only with more than 60 s left. The renewal delay is expires_in minus
// 60 s, floored at zero. Examples: 3600 gives 3540 s, 61 gives 1 s, and 60, 30 and 0 all give 0.
// UINT64_MAX is capped at 100 years less 60 s.
TEST(SessionTiming, ReuseNeedsMoreThanSixtySecondsAndRenewalWakesSixtyBeforeExpiry) {
  gateway_bridge::GatewaySession session;
  auto now = std::chrono::steady_clock::time_point{} + 100h;
  session.expires_at = now + 60s;
  EXPECT_FALSE(gateway_bridge::session_is_fresh(session, now));
  session.expires_at = now + 61s;
  EXPECT_TRUE(gateway_bridge::session_is_fresh(session, now));

  const std::pair<uint64_t, std::chrono::seconds> delays[] = {
      {3600, 3540s}, {61, 1s}, {60, 0s}, {30, 0s}, {0, 0s}, {UINT64_MAX, 24h * 365 * 100 - 60s}};
  for (const auto& [expires_in, delay] : delays)
    EXPECT_EQ(gateway_bridge::renewal_delay(expires_in), delay) << expires_in;
}

// With expires_in at 121, the renewal sleeps until start + 61 s. After 60 s, 61 s are still left,
// so the session is reused. One more second wakes the renewal, which exchanges for the new token.
TEST_F(SessionExchangeTest, TheRenewalExchangesSixtySecondsBeforeExpiry) {
  sign_in();
  Json answer = exchange_json();
  answer["expires_in"] = 121;
  answer_exchange(answer);
  const auto start = clock_->now();
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  auto sleepers = clock_->wait_for_sleepers(1);
  ASSERT_EQ(sleepers.size(), 1u);
  EXPECT_EQ(*sleepers.begin(), start + 61s);

  // 61 s before expiry the session is still reused.
  clock_->advance(60s);
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  EXPECT_EQ(exchanges(), 1u);

  answer_exchange(exchange_json("renewed-token-0123456789abcd"));
  clock_->advance(1s);
  ASSERT_TRUE(wait_until([&] { return session() && session()->access_token == "renewed-token-0123456789abcd"; }));
  EXPECT_EQ(exchanges(), 2u);
  // The renewed session schedules its own renewal.
  sleepers = clock_->wait_for_sleepers(1);
  ASSERT_EQ(sleepers.size(), 1u);
  // The renewed answer uses the default 3600 s lifetime, so the next wake is 3540 s after the
  // first renewal.
  EXPECT_EQ(*sleepers.begin(), start + 61s + 3540s);
}

// clear_calls() drops the commit's own notification, leaving only the renewal's. When the renewal
// at 3540 s gets a 500, the error is reported with available still true, and the old session token
// is kept.
TEST_F(SessionExchangeTest, AFailedRenewalIsReportedAndKeepsTheSession) {
  sign_in();
  answer_exchange(exchange_json());
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  ASSERT_EQ(clock_->wait_for_sleepers(1).size(), 1u);
  app_.clear_calls();

  answer_exchange(exchange_json(), 500);
  clock_->advance(3540s);
  ASSERT_TRUE(wait_until([&] { return !notifications().empty(); }));
  auto told = notifications();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["error"], "连接 Tavo Gateway 失败: HTTP 500 X");
  EXPECT_EQ(told[0]["available"], true);
  EXPECT_EQ(session()->access_token, kSessionToken);
}

// Two commits leave a single pending renewal. The reset wakes it and ends it without the clock
// moving. Advancing past its wake time afterwards sends no third exchange and brings back no
// session.
TEST_F(SessionExchangeTest, ARenewalAfterAResetOrALaterCommitDoesNothing) {
  sign_in();
  answer_exchange(exchange_json());
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  ASSERT_TRUE(ensure_gateway_session(app_, true));  // a later commit
  ASSERT_EQ(clock_->wait_for_sleepers(1).size(), 1u);
  gateway_bridge::reset_gateway_session(app_);

  // The reset ended the pending renewal without any time passing.
  ASSERT_TRUE(wait_until([] { return gateway_bridge::gateway_threads_alive() == 0; }));
  clock_->advance(3540s);
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_FALSE(session());
}

// The cases run in order on one fixture, and each starts with a forced commit that schedules one
// renewal. Two hundred further commits still leave one renewal, because each commit replaces the
// pending one. A reset or a quit leaves none.
TEST_F(SessionExchangeTest, AtMostOneRenewalIsPendingWhateverEndsOrReplacesIt) {
  struct Case {
    const char* name;
    std::function<void()> act;
    int renewals_left;
  };
  const std::vector<Case> cases = {
      // Every upstream 401 forces an exchange and so a commit.
      {"two hundred forced commits",
       [&] {
         for (int i = 0; i < 200; ++i) ASSERT_TRUE(ensure_gateway_session(app_, true));
       },
       1},
      {"reset", [&] { gateway_bridge::reset_gateway_session(app_); }, 0},
      {"quit", [&] { gateway_bridge::end_gateway_renewals(app_); }, 0},
  };
  sign_in();
  answer_exchange(exchange_json());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ensure_gateway_session(app_, true));
    ASSERT_TRUE(wait_until([] { return gateway_bridge::gateway_threads_alive() == 1; }));
    c.act();
    // No clock movement: what ended a renewal woke it.
    ASSERT_TRUE(wait_until([&] { return gateway_bridge::gateway_threads_alive() == c.renewals_left; }));
    EXPECT_EQ(clock_->wait_for_sleepers(c.renewals_left).size(), static_cast<size_t>(c.renewals_left));
  }
  // After the quit a commit schedules nothing.
  ASSERT_TRUE(ensure_gateway_session(app_, true));
  EXPECT_EQ(gateway_bridge::gateway_threads_alive(), 0);
}

// When signed out, spawning a sync starts no thread. When signed in, the sync reports the
// exchange's failure or success through a notification.
TEST_F(SessionExchangeTest, SynchronisationRunsOnlyWhenSignedInAndReportsFailures) {
  gateway_bridge::spawn_gateway_session_sync(app_);
  EXPECT_EQ(gateway_bridge::gateway_threads_alive(), 0);

  sign_in();
  answer_exchange(exchange_json(), 401);
  gateway_bridge::spawn_gateway_session_sync(app_);
  ASSERT_TRUE(wait_until([&] { return !notifications().empty(); }));
  EXPECT_EQ(notifications()[0]["error"], "Tavo Gateway 登录已失效，请重新登录");

  app_.clear_calls();
  answer_exchange(exchange_json());
  gateway_bridge::spawn_gateway_session_sync(app_);
  ASSERT_TRUE(wait_until([&] { return session().has_value(); }));
  ASSERT_TRUE(wait_until([&] { return !notifications().empty(); }));
  EXPECT_EQ(notifications()[0]["error"], nullptr);
}

// Signing out drops the session, deletes the patch and asks for a restart. It then sends one
// notification with signedIn and available both false.
TEST_F(SessionExchangeTest, SignOutResetsTheSessionAndRemovesThePatch) {
  sign_in();
  answer_exchange(exchange_json());
  ASSERT_TRUE(ensure_gateway_session(app_, false));
  ASSERT_TRUE(patch_text());
  (void)restart_requested();
  app_.clear_calls();

  ASSERT_TRUE(account::account_logout(app_));
  EXPECT_FALSE(session());
  EXPECT_FALSE(std::filesystem::exists(patch()));
  EXPECT_TRUE(restart_requested());
  auto told = notifications();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["signedIn"], false);
  EXPECT_EQ(told[0]["available"], false);
}

// A refused start-up refresh sends no exchange. The stored account session is saved again before
// the second run. A successful refresh then triggers an exchange that carries the fresh account
// token, and leaves only the new session's renewal thread running.
TEST_F(SessionExchangeTest, TheStartUpRefreshSynchronisesTheGatewayOnlyWhenItWorked) {
  testing_support::FakeAccountService account_service;
  testing_support::EnvVarGuard account_origin("TAVO_ACCOUNT_ORIGIN", account_service.origin());
  ASSERT_TRUE(account::save_stored_session(app_, {"refresh-1", {"u-1", "u@example.com", "Ada", std::nullopt}}));
  answer_exchange(exchange_json());

  account_service.answer_refresh({401, "{}"});
  account::refresh_session_at_startup(app_);
  ASSERT_TRUE(wait_until([] { return gateway_bridge::gateway_threads_alive() == 0; }));
  EXPECT_EQ(exchanges(), 0u);

  ASSERT_TRUE(account::save_stored_session(app_, {"refresh-1", {"u-1", "u@example.com", "Ada", std::nullopt}}));
  account_service.answer_refresh(
      {200, R"({"accessToken":"fresh-account-token","refreshToken":"refresh-2",)"
            R"("user":{"id":"u-1","email":"u@example.com","name":"Ada"}})"});
  account::refresh_session_at_startup(app_);
  ASSERT_TRUE(wait_until([&] { return session().has_value(); }));
  // Only the new session's renewal is left running.
  ASSERT_TRUE(wait_until([] { return gateway_bridge::gateway_threads_alive() == 1; }));
  auto sent = gateway_.requests(gateway_bridge::kExchangePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer fresh-account-token");
}

}  // namespace
