// The provider patch reaches the harness: a commit that writes it restarts
// the harness with "--patch", a reset that removes it restarts it without.
#include <gtest/gtest.h>

#include <algorithm>

#include "gateway_bridge/gateway_status.h"
#include "gateway_fixture.h"
#include "zel_server/bridge_key.h"
#include "zel_server/control.h"
#include "zel_server/harness_port.h"
#include "zel_server/harness_test_support.h"
#include "zel_server/options.h"
#include "zel_server/state.h"
#include "zel_server/supervisor.h"

namespace {

using namespace gateway_testing;

// Unlike the base fixture, supervisor_running is set false so the real supervisor launches the
// fake harness. A free port, a 30 s ready timeout and 50 ms polling are set, and the saved options
// are restored afterwards.
class HarnessPatchTest : public GatewayFixture {
 protected:
  HarnessPatchTest() {
    saved_options_ = zel_server::harness_options();
    zel_server::HarnessOptions options;
    options.preferred_port = testing_support::free_loopback_port();
    options.ready_timeout = std::chrono::seconds(30);  // starts must succeed, even slowly under sanitizers
    options.poll_interval = std::chrono::milliseconds(50);
    zel_server::set_harness_options(options);
    zel_server::zel_supervisor_running.store(false);
    app_.states().manage<zel_server::ZelServerState>(std::make_shared<zel_server::ZelServerState>());
  }
  // Supervisor threads must finish before the server is stopped and the port cleared.
  ~HarnessPatchTest() override {
    EXPECT_TRUE(wait_until([] { return zel_server::supervisor_threads_alive() == 0; }, 20s));
    zel_server::stop_harness_server(app_);
    zel_server::set_current_harness_port(std::nullopt);
    zel_server::set_harness_options(saved_options_);
  }

  // Waits for the next harness start to finish and gives its arguments and environment.
  std::pair<std::vector<std::string>, std::vector<std::string>> started_harness() {
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(record()); }, 20s));
    EXPECT_TRUE(wait_until([] { return zel_server::supervisor_threads_alive() == 0; }, 20s));
    auto args = zel_test::record_values(record().string(), "arg");
    auto env = zel_test::record_values(record().string(), "env");
    std::filesystem::remove(record());
    return {args, env};
  }

  std::filesystem::path record() const { return dir_.path() / "harness-record"; }

  zel_server::HarnessOptions saved_options_;
  // These variables go to the fake harness that ZEL_BIN points to.
  testing_support::EnvVarGuard zel_bin_{"ZEL_BIN", zel_test::fake_harness_path()};
  testing_support::EnvVarGuard record_env_{"FAKE_HARNESS_RECORD", record().string()};
  testing_support::EnvVarGuard lifetime_{"FAKE_HARNESS_LIFETIME", "30"};
  testing_support::EnvVarGuard mode_{"FAKE_HARNESS_MODE", "ok"};
};

TEST_F(HarnessPatchTest, TheHarnessIsRestartedWithThePatchAndWithoutItAfterAReset) {
  sign_in();
  answer_exchange(exchange_json());
  // A successful exchange writes the patch and starts the harness again.
  ASSERT_TRUE(gateway_bridge::ensure_gateway_session(app_, false));
  ASSERT_TRUE(std::filesystem::exists(patch()));

  auto [args, env] = started_harness();
  auto at = std::find(args.begin(), args.end(), "--patch");
  ASSERT_NE(at, args.end());
  // Checks that a value follows "--patch" before dereferencing it.
  ASSERT_NE(at + 1, args.end());
  EXPECT_EQ(*(at + 1), patch().string());
  // The harness environment must carry the local bridge key.
  EXPECT_NE(std::find(env.begin(), env.end(), "TAVO_GATEWAY_LOCAL_API_KEY=" + zel_server::local_bridge_key()),
            env.end());

  // The reset removes the patch, and the next start has no "--patch" argument.
  gateway_bridge::reset_gateway_session(app_);
  EXPECT_FALSE(std::filesystem::exists(patch()));
  auto [after_reset, _] = started_harness();
  EXPECT_EQ(std::find(after_reset.begin(), after_reset.end(), "--patch"), after_reset.end());
}

}  // namespace
