// The wallet refresh against a fake gateway: the request it sends, where the
// answer goes, and when it is dropped.
#include <gtest/gtest.h>

#include <thread>

#include "gateway_bridge/wallet_refresh.h"
#include "gateway_fixture.h"

namespace {

using namespace gateway_testing;

// SetUp signs in and queues an exchange whose project id contains a space and a slash, so the
// wallet query's encoding can be checked.
class WalletRefreshTest : public GatewayFixture {
 protected:
  void SetUp() override {
    sign_in();
    answer_exchange(exchange_json("session-token-0123456789abcdef", "proj 1/a"));
  }
  // Queues the answer for the next wallet GET, including any response headers.
  void answer_wallet(std::string body, int status = 200, std::vector<std::pair<std::string, std::string>> headers = {}) {
    gateway_.answer("GET", gateway_bridge::kWalletPath, {status, std::move(body), std::move(headers)});
  }
};

// The project id is form-encoded as "proj+1%2Fa": the space becomes "+" and the slash becomes
// "%2F". In the answer, the unknown "extra" member is ignored. Missing wallet members get
// defaults: enforcement off and an empty updated_at. A null available amount gets a fixed wallet
// label. The x-request-id header ends up in the status, in the session and in the notification.
TEST_F(WalletRefreshTest, TheNewWalletIsStoredWithItsRequestIdAndAnnounced) {
  answer_wallet(R"({"currency":"USD","available_usd_micros":null,"lifetime_spend_usd_micros":42,"extra":1})", 200,
                {{"x-request-id", "req-7"}});
  auto status = gateway_bridge::refresh_gateway_wallet(app_);
  ASSERT_TRUE(status) << status.error();

  auto sent = gateway_.requests(gateway_bridge::kWalletPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/gateway/v1/wallet?project_id=proj+1%2Fa");
  // The account token, not the session token.
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kAccountToken);

  EXPECT_EQ(support::dump_json(gateway_bridge::to_json(*status)),
            R"({"signedIn":true,"available":true,"provider":"tavo-gateway","projectId":"proj 1/a","models":[)"
            R"({"task_type":"chat","model_id":"m1","display_name":"Model m1","provider_type":"openai",)"
            R"("channel_name":"","context_window_tokens":128000,"max_output_tokens":8192,"capabilities":)"
            R"({"streaming":true,"tools":false,"vision":false,"json_schema":false}}],"wallet":{"currency":"USD",)"
            R"("available_usd_micros":null,"lifetime_spend_usd_micros":42,"enforcement_enabled":false,)"
            R"("updated_at":""},"walletLabel":"内部不限额","lastRequestId":"req-7","error":null})");
  EXPECT_EQ(session()->last_request_id, "req-7");
  EXPECT_EQ(notifications().back()["lastRequestId"], "req-7");
}

// Each failure keeps the stored wallet amount (5,000,000) and records no request id, even though
// every answer carries an x-request-id header.
TEST_F(WalletRefreshTest, RefusedOrUnreadableAnswersChangeNothing) {
  struct Case {
    int status;
    const char* body;
    std::string error;
  } cases[] = {
      {200, R"({"available_usd_micros":1})", "解析 Tavo Gateway 余额失败: missing field `currency`"},
      {200, R"({"currency":"USD","available_usd_micros":1.5})",
       "解析 Tavo Gateway 余额失败: invalid type: floating point `1.5`, expected i64"},
      {401, "{}", "Tavo Gateway 登录已失效，请重新登录"},
      {502, "{}", "刷新 Tavo Gateway 余额失败: HTTP 502 X"},
  };
  for (const auto& c : cases) {
    answer_wallet(c.body, c.status, {{"x-request-id", "req-bad"}});
    auto status = gateway_bridge::refresh_gateway_wallet(app_);
    ASSERT_FALSE(status) << c.body;
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(session()->wallet.available_usd_micros, 5'000'000);
    EXPECT_FALSE(session()->last_request_id);
  }
}

// The first refresh is held while a forced exchange moves the session to proj-2. It still succeeds
// and reports proj-2, but the wallet it fetched for the old project is not stored.
TEST_F(WalletRefreshTest, AnAnswerForAnotherProjectOrAccountIsDropped) {
  answer_wallet(R"({"currency":"USD","available_usd_micros":1})");
  gateway_.hold("GET", gateway_bridge::kWalletPath);
  support::Result<gateway_bridge::GatewayStatus> result = support::fail("not run");
  std::thread refreshing([&] { result = gateway_bridge::refresh_gateway_wallet(app_); });
  ASSERT_TRUE(gateway_.wait_for_requests(gateway_bridge::kWalletPath, 1));
  // Meanwhile the session moves to another project.
  answer_exchange(exchange_json("session-token-0123456789abcdef", "proj-2"));
  ASSERT_TRUE(gateway_bridge::ensure_gateway_session(app_, true));
  gateway_.release_all();
  refreshing.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->project_id, "proj-2");
  EXPECT_EQ(session()->wallet.available_usd_micros, 5'000'000);

  // Here a bump of the account generation happens while the refresh is in flight. The held answer
  // is discarded with the retry error, and the wallet stays unchanged.
  gateway_.hold("GET", gateway_bridge::kWalletPath);
  std::thread again([&] { result = gateway_bridge::refresh_gateway_wallet(app_); });
  ASSERT_TRUE(gateway_.wait_for_requests(gateway_bridge::kWalletPath, 2));
  account::account_state(app_).generation.fetch_add(1);  // a sign-in elsewhere
  gateway_.release_all();
  again.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "登录状态已更新，请重试");
  EXPECT_EQ(session()->wallet.available_usd_micros, 5'000'000);
}

// If the exchange fails, its error is returned and the wallet path is never requested.
TEST_F(WalletRefreshTest, WithoutASessionTheExchangeErrorIsTheAnswer) {
  answer_exchange(exchange_json(), 401);
  auto status = gateway_bridge::refresh_gateway_wallet(app_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Tavo Gateway 登录已失效，请重新登录");
  EXPECT_EQ(gateway_.count(gateway_bridge::kWalletPath), 0u);
}

}  // namespace
