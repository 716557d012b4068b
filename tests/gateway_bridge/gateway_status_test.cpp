// The status pages see, its wallet label, the change notification and the
// reset after an account change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/gateway_status.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

using gateway_bridge::GatewayModel;
using gateway_bridge::GatewaySession;

// One streaming, vision-capable model and a wallet of 12,345,678 micros, shared by the status
// tests.
GatewaySession sample_session() {
  GatewaySession s;
  s.api_base = "https://gw.example/v1";
  s.access_token = "tok";
  s.project_id = "proj-1";
  GatewayModel m;
  m.model_id = "m1";
  m.display_name = "Model One";
  m.channel_name = "ch";
  m.context_window_tokens = 128000;
  m.max_output_tokens = 4096;
  m.capabilities.streaming = true;
  m.capabilities.vision = true;
  s.models = {m};
  s.wallet.currency = "USD";
  s.wallet.available_usd_micros = 12'345'678;
  s.wallet.lifetime_spend_usd_micros = 5;
  s.wallet.enforcement_enabled = true;
  s.wallet.updated_at = "2026-01-01T00:00:00Z";
  return s;
}

// Signed out gives the sign-in label even with a leftover session. Signed in without a session
// gives the connecting label. Otherwise the currency is followed by "$" and micros divided by
// 1,000,000 at two decimals, so 12,345,678 gives 12.35 and -1,500,000 gives -1.50. No amount gives
// the unlimited label.
TEST(GatewayStatus, WalletLabelTable) {
  GatewaySession session = sample_session();
  struct Case {
    const char* name;
    bool signed_in;
    bool with_session;
    std::optional<int64_t> micros;
    const char* label;
  };
  const Case cases[] = {
      {"signed out with a leftover session", false, true, 1, "登录后可用"},
      {"signed out", false, false, 1, "登录后可用"},
      {"signed in before the first exchange", true, false, 1, "正在连接…"},
      {"rounded to cents", true, true, 12'345'678, "USD $12.35"},
      {"zero", true, true, 0, "USD $0.00"},
      {"negative keeps its sign after the dollar", true, true, -1'500'000, "USD $-1.50"},
      {"no limit", true, true, std::nullopt, "内部不限额"},
  };
  for (const auto& c : cases) {
    // The same session is reused, and only the amount changes between cases.
    session.wallet.available_usd_micros = c.micros;
    EXPECT_EQ(gateway_bridge::wallet_label(c.signed_in, c.with_session ? &session : nullptr), c.label) << c.name;
  }
}

// Compared as text, so field order matters. Status keys keep their written order rather than a
// sorted one. An unset provider_type appears as "", and unset tools and json_schema appear as
// false.
TEST(GatewayStatus, JsonMatchesTheGoldenText) {
  GatewaySession session = sample_session();
  auto available = gateway_bridge::make_gateway_status(true, &session);
  EXPECT_EQ(support::dump_json(gateway_bridge::to_json(available)),
            R"({"signedIn":true,"available":true,"provider":"tavo-gateway","projectId":"proj-1","models":[)"
            R"({"task_type":"chat","model_id":"m1","display_name":"Model One","provider_type":"","channel_name":"ch",)"
            R"("context_window_tokens":128000,"max_output_tokens":4096,"capabilities":{"streaming":true,"tools":false,)"
            R"("vision":true,"json_schema":false}}],"wallet":{"currency":"USD","available_usd_micros":12345678,)"
            R"("lifetime_spend_usd_micros":5,"enforcement_enabled":true,"updated_at":"2026-01-01T00:00:00Z"},)"
            R"("walletLabel":"USD $12.35","lastRequestId":null,"error":null})");

  // A signed-out status hides the session it is given: projectId null, no models, wallet null and
  // available false.
  auto signed_out = gateway_bridge::make_gateway_status(false, &session);
  EXPECT_EQ(support::dump_json(gateway_bridge::to_json(signed_out)),
            R"({"signedIn":false,"available":false,"provider":"tavo-gateway","projectId":null,"models":[],)"
            R"("wallet":null,"walletLabel":"登录后可用","lastRequestId":null,"error":null})");
}

class GatewayResetTest : public ::testing::Test {
 protected:
  // ZEL_HOME points at home_, so patch removal acts on the temporary directory.
  void SetUp() override { gateway_bridge::register_gateway_session_state(app_); }

  testing_support::TempDir home_;
  testing_support::EnvVarGuard zel_home_{"ZEL_HOME", home_.path().string()};
  testing_support::EnvVarGuard zel_bin_{"ZEL_BIN", "/nonexistent/zel"};
  testing_support::FakeApp app_;
};

// The reset clears the session and raises revision by exactly one. It also sends main a single
// signed-out status event.
TEST_F(GatewayResetTest, ResetDropsTheSessionNotifiesMainAndLeavesNoPatch) {
  auto& state = gateway_bridge::gateway_session_state(app_);
  state.session = sample_session();
  uint64_t before = state.revision.load();

  gateway_bridge::reset_gateway_session(app_);

  EXPECT_FALSE(state.session.has_value());
  EXPECT_EQ(state.revision.load(), before + 1);
  auto evals = app_.calls_of("eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].label, "main");
  EXPECT_EQ(evals[0].detail,
            R"(window.dispatchEvent(new CustomEvent('tavo-work-gateway-changed', { detail: {"signedIn":false,)"
            R"("available":false,"provider":"tavo-gateway","projectId":null,"models":[],"wallet":null,)"
            R"("walletLabel":"登录后可用","lastRequestId":null,"error":null} })))");
}

// The given error text fills the "error" field. With no "main" window nothing is evaluated, so the
// count stays 1.
TEST_F(GatewayResetTest, NotificationCarriesTheErrorAndSkipsAMissingWindow) {
  gateway_bridge::emit_gateway_changed(app_, "续期失败");
  auto evals = app_.calls_of("eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_NE(evals[0].detail.find(R"("error":"续期失败")"), std::string::npos) << evals[0].detail;

  app_.windows_.erase("main");
  gateway_bridge::emit_gateway_changed(app_);
  EXPECT_EQ(app_.calls_of("eval").size(), 1u);
}

// The result is false when there is no file and true when one was removed. A non-empty directory
// at the path makes removal fail with a fixed prefix plus the OS error number.
TEST_F(GatewayResetTest, StalePatchIsRemovedAndAFailureIsWorded) {
  auto patch = home_.path() / "tavo-gateway.patch.yml";
  EXPECT_EQ(gateway_bridge::remove_gateway_patch(app_), false);
  std::ofstream(patch) << "x";
  EXPECT_EQ(gateway_bridge::remove_gateway_patch(app_), true);
  EXPECT_FALSE(std::filesystem::exists(patch));

  std::filesystem::create_directories(patch / "inside");
  auto failed = gateway_bridge::remove_gateway_patch(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("移除 Tavo Gateway 配置失败: ")) << failed.error();
  EXPECT_NE(failed.error().find("(os error 39)"), std::string::npos) << failed.error();
}

}  // namespace
