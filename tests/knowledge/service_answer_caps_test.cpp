// Hostile answers of the remote knowledge and account services: far beyond
// anything they send, made by a fake on loopback as it writes them. Each is
// read only up to its client's cap and refused with that client's text, and
// the transfer stops there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "account/account_http.h"
#include "account/account_state.h"
#include "account/device_registration.h"
#include "account/stored_session.h"
#include "account/token_refresh.h"
#include "commands/command_registry.h"
#include "knowledge/vyra_client.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/fake_handler_service.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FakeHandlerService;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// What loopback socket buffers can take in besides what the client read.
constexpr uint64_t kBufferMargin = 32 * kMiB;

// Members are built in declaration order, so service_ exists before both guards read its origin,
// and the guards restore the variables before the service goes away.
class ServiceAnswerCaps : public ::testing::Test {
 protected:
  ServiceAnswerCaps() {
    // The app's data folder lies under the temporary directory, so stored sessions do not outlive
    // the test.
    app_.data_dir_ = dir_.path() / "data";
    app_.states().manage(std::make_shared<account::AccountState>());
  }

  testing_support::TempDir dir_;
  FakeHandlerService service_;
  testing_support::EnvVarGuard vyra_origin_{"TAVO_VYRA_ORIGIN", service_.origin()};
  testing_support::EnvVarGuard account_origin_{"TAVO_ACCOUNT_ORIGIN", service_.origin()};
  testing_support::FakeApp app_;
};

TEST_F(ServiceAnswerCaps, HugeAnswersStopAtTheCapAndAreRefused) {
  commands::CommandRegistry table;
  knowledge::register_vyra_commands(table);
  // A success is turned into "(success)", so an answer wrongly accepted fails the comparison with
  // readable output.
  auto error_of = [](const auto& result) { return result ? std::string("(success)") : result.error(); };
  auto spaces = [&] {
    // A cached token lets the command reach the service instead of stopping for lack of a login.
    account::account_state(app_).cache_token("tok", std::chrono::steady_clock::now());
    return error_of(table.find("knowledge_vyra_spaces")->body(app_, commands::CommandArgs()));
  };
  auto startup_refresh = [&] {
    // A stored session and no cached token make the refresh go to the service.
    EXPECT_TRUE(account::save_stored_session(app_, {"refresh-1", {"u-1", "u-1@example.com", "Ada", std::nullopt}}));
    account::account_state(app_).clear_token();
    return error_of(account::refresh_account_session(app_, true));
  };
  auto device = [&] { return error_of(account::register_device(app_, "tok", true)); };

  const std::string vyra_refused(knowledge::kVyraAnswerTooLargeText);
  const std::string account_refused(account::kAccountAnswerTooLargeText);
  struct Case {
    const char* name;
    uint64_t bytes;
    bool length_declared;
    std::function<std::string()> call;
    std::string error;
    uint64_t cap;
  } cases[] = {
      {"remote knowledge spaces, 1 GiB", kGiB, true, spaces, vyra_refused, knowledge::kVyraAnswerLimit},
      {"remote knowledge spaces, 1 GiB until the connection ends", kGiB, false, spaces, vyra_refused,
       knowledge::kVyraAnswerLimit},
      {"start-up token refresh, 512 MiB", 512 * kMiB, true, startup_refresh, "刷新登录状态失败: " + account_refused,
       account::kAccountAnswerLimit},
      {"device registration, 512 MiB", 512 * kMiB, true, device, "同步设备信息失败: " + account_refused,
       account::kAccountAnswerLimit},
  };
  // The sent counts are treated as a running total, so each case's share is its total minus all
  // earlier shares.
  size_t answers = 0;
  uint64_t sent_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer is filler of c.bytes, with or without a declared length, so both the
    // declared-size path and the read-until-close path meet the cap.
    service_.set_handler([&c](const FakeHandlerService::Request&) {
      FakeHandlerService::Answer answer{200, "", "application/json"};
      answer.filler_bytes = c.bytes;
      answer.filler_length_declared = c.length_declared;
      return answer;
    });
    EXPECT_EQ(c.call(), c.error);
    uint64_t sent = service_.body_bytes_sent(++answers) - sent_before;
    sent_before += sent;
    // More than the cap was sent, since the client reads past it to see the answer is too big;
    // less than cap plus margin shows it stopped instead of draining up to 1 GiB.
    EXPECT_GT(sent, c.cap);
    EXPECT_LT(sent, c.cap + kBufferMargin);
  }
  // A refused refresh keeps the session: the next start tries again.
  EXPECT_TRUE(account::load_stored_session(app_));
}

TEST_F(ServiceAnswerCaps, AnswersUpToTheCapAreRead) {
  // Exactly the cap, as JSON: a string filling it.
  const std::string vyra_body = "\"" + std::string(knowledge::kVyraAnswerLimit - 2, 'v') + "\"";
  service_.set_handler([&](const FakeHandlerService::Request&) { return FakeHandlerService::Answer{200, vyra_body}; });
  knowledge::VyraAccount account{[] { return uint64_t{1}; }, [] { return support::Result<std::string>("tok"); },
                                 service_.origin()};
  auto value = knowledge::vyra_get_json(account, "/api/client/v1/spaces");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->get<std::string>().size(), knowledge::kVyraAnswerLimit - 2);

  // A body of exactly the cap must be read whole, as the size check below shows.
  const std::string account_body(account::kAccountAnswerLimit, 'a');
  service_.set_handler(
      [&](const FakeHandlerService::Request&) { return FakeHandlerService::Answer{200, account_body}; });
  auto answer = account::account_post("/api/desktop/device", "{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body.size(), account::kAccountAnswerLimit);
}

}  // namespace
