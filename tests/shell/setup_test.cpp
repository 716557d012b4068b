/*
 * Tests shell::setup_application by handing it a StartupDeps whose side effects are replaced with
 * recorders. Each step and thread name is appended to a list, no thread body ever runs, and error
 * lines are captured rather than printed. Every test runs in a temporary home with ZEL_HOME
 * pointed inside it, so the MCP server list read back through mcp_config::mcp_list shows only what
 * setup wrote. The tests pin the order of steps, which steps wait for the first page, how bind and
 * port failures are reported while start-up goes on, that a second start replaces records rather
 * than adding more, and the statistics opt-out.
 */
#include "shell/setup.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_state.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_media/media_state.h"
#include "mcp_config/mcp_commands.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "zel_server/state.h"

namespace {

using testing_support::FakeApp;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every step of start-up; threads are recorded, not started.
struct Recorder {
  // Step names in call order; each requested thread appears as "thread:" followed by its name.
  std::vector<std::string> steps;
  std::vector<std::string> errors;
  // Holds one entry per gateway-listener request, captured at that moment, so a test can prove the
  // bridge address was set before the listener was asked for.
  std::vector<std::optional<std::string>> base_url_when_gateway_started;

  // Starts from the real defaults and wraps only the observed steps. register_states still calls
  // the real registration so later checks on app states hold. bind_listener and listener_port stay
  // real so a test can wrap them further.
  shell::StartupDeps deps(FakeApp& app) {
    auto d = shell::default_startup_deps();
    auto real_register = d.register_states;
    d.register_states = [this, real_register](platform::App& a) {
      steps.push_back("register-states");
      real_register(a);
    };
    // The thread body is dropped and true is returned, so setup treats the spawn as successful
    // without anything running.
    d.spawn_thread = [this, &app](std::string name, std::function<void()>) {
      steps.push_back("thread:" + name);
      if (name == "gateway-listener") {
        base_url_when_gateway_started.push_back(gateway_bridge::gateway_session_state(app).bridge_base());
      }
      return true;
    };
    d.send_startup_report = [this](platform::App&) { steps.push_back("startup-report"); };
    d.remove_gateway_patch = [this](platform::App&) { steps.push_back("remove-gateway-patch"); };
    // Reads stored_session when called, so a test may set it after deps() and before
    // setup_application.
    d.has_stored_session = [this](platform::App&) {
      steps.push_back("load-session");
      return stored_session;
    };
    d.install_signal_handlers = [this] { steps.push_back("signal-handlers"); };
    d.request_harness_start = [this](platform::App&) { steps.push_back("harness-start"); };
    d.error_line = [this](const std::string& line) { errors.push_back(line); };
    return d;
  }
  // False by default, so no session-refresh thread is requested.
  bool stored_session = false;
};

// Members are built in declaration order: home_, then the ZEL_HOME guard that points into it, then
// app_. Destruction runs in reverse, so the variable is restored before the temporary folder goes.
class SetupTest : public ::testing::Test {
 protected:
  // Points the data folder into the temporary home; the folder itself is not created here.
  void SetUp() override { app_.data_dir_ = home_ / "data"; }

  // A failed read records a test failure and returns an empty Json, so the callers' size checks
  // fail instead of indexing into nothing.
  support::Json servers() {
    auto list = mcp_config::mcp_list(app_);
    EXPECT_TRUE(list) << list.error();
    return list ? *list : support::Json();
  }

  TempDir home_;
  testing_support::EnvVarGuard zel_home_{"ZEL_HOME", (home_ / "zel").string()};
  FakeApp app_;
};

// With a plain FakeApp, the steps that wait for the first page run inline, between register-states
// and remove-gateway-patch.
TEST_F(SetupTest, RunsEveryStepInOrderAndRecordsBothLocalServers) {
  Recorder rec;
  shell::setup_application(app_, rec.deps(app_));

  EXPECT_THAT(rec.steps, ElementsAre("register-states", "thread:media-poller", "startup-report",
                                     "remove-gateway-patch", "thread:update-leftovers", "thread:skill-leftovers",
                                     "thread:private-folders",
                                     "thread:curl-library", "thread:gateway-listener",
                                     "load-session", "thread:knowledge-listener", "thread:vyra-listener", "signal-handlers",
                                     "thread:signal-watcher", "harness-start"));
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_NE(app_.states().get<zel_server::ZelServerState>(), nullptr);
  EXPECT_NE(app_.states().get<gateway_media::MediaState>(), nullptr);
  auto account = app_.states().get<account::AccountState>();
  ASSERT_NE(account, nullptr);
  // Generation 0 and no pending login mean a freshly registered account state.
  EXPECT_EQ(account->generation, 0u);
  EXPECT_FALSE(account->login_pending());

  // The bridge address is in place before its listener starts.
  ASSERT_EQ(rec.base_url_when_gateway_started.size(), 1u);
  ASSERT_TRUE(rec.base_url_when_gateway_started[0].has_value());
  // Requires loopback, some port and a 32-hex-digit token segment in the path.
  EXPECT_THAT(*rec.base_url_when_gateway_started[0], ::testing::MatchesRegex(
                                                         "http://127\\.0\\.0\\.1:[0-9]+/gateway/[0-9a-f]{32}/v1"));

  auto list = servers();
  ASSERT_EQ(list.size(), 2u);
  // The record order is fixed: the knowledge server first, the second server after it.
  EXPECT_EQ(list[0]["id"], "mcp-tavo-local-knowledge");
  EXPECT_EQ(list[0]["transport"], "streamable-http");
  EXPECT_EQ(list[0]["toolCallTimeoutMs"], 30000);
  EXPECT_THAT(list[0]["url"].get<std::string>(),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp/[0-9a-f]{32}"));
  EXPECT_EQ(list[1]["id"], "mcp-kestrum-vyra");
  EXPECT_EQ(list[1]["toolCallTimeoutMs"], 45000);
  // The second record carries no command key.
  EXPECT_FALSE(list[1].contains("command"));
}

// An app whose first page has not loaded yet: what waits for it is held.
class FirstPagePending : public FakeApp {
 public:
  // Queues the work instead of running it, as though the page had not loaded yet.
  void after_first_page(std::function<void()> work) override { held.push_back(std::move(work)); }
  void load_first_page() {
    // std::exchange empties held before the loop, so work queued while the loop runs lands in the
    // fresh vector and is not run in this pass, and a second call never reruns old work.
    for (auto& work : std::exchange(held, {})) work();
  }
  std::vector<std::function<void()>> held;
};

TEST(SetupFirstPage, WorkThatCanWaitStartsOnceTheFirstPageHasLoadedAndTheServersAndHarnessDoNot) {
  TempDir home;
  testing_support::EnvVarGuard zel_home{"ZEL_HOME", (home / "zel").string()};
  FirstPagePending app;
  app.data_dir_ = home / "data";
  Recorder rec;
  shell::setup_application(app, rec.deps(app));

  // Only steps that do not wait for the page appear, and the server records already exist when the
  // harness starts.
  EXPECT_THAT(rec.steps, ElementsAre("register-states", "remove-gateway-patch", "thread:gateway-listener",
                                     "load-session", "thread:knowledge-listener", "thread:vyra-listener",
                                     "signal-handlers", "thread:signal-watcher", "harness-start"));
  // The harness finds both local servers recorded when it starts.
  EXPECT_EQ(mcp_config::mcp_list(app)->size(), 2u);

  // Cleared so the next check sees only what the held work does.
  rec.steps.clear();
  app.load_first_page();
  EXPECT_THAT(rec.steps, ElementsAre("thread:media-poller", "startup-report", "thread:update-leftovers",
                                     "thread:skill-leftovers", "thread:private-folders", "thread:curl-library"));
}

TEST_F(SetupTest, AStoredSessionStartsTheRefreshThread) {
  Recorder rec;
  rec.stored_session = true;
  shell::setup_application(app_, rec.deps(app_));
  auto at = std::find(rec.steps.begin(), rec.steps.end(), "load-session");
  ASSERT_NE(at, rec.steps.end());
  // The refresh thread must be requested immediately after the session is loaded.
  EXPECT_EQ(*(at + 1), "thread:session-refresh");
}

TEST_F(SetupTest, AGatewayBridgeThatCannotBindCostsOneLineAndStartUpGoesOn) {
  Recorder rec;
  auto deps = rec.deps(app_);
  int calls = 0;
  auto real_bind = deps.bind_listener;
  // Fails only the first bind with EADDRINUSE and defers to the real bind afterwards. The
  // [gateway] tag in the expected line ties that first bind to the gateway bridge.
  deps.bind_listener = [&]() -> std::expected<int, int> {
    if (calls++ == 0) return std::unexpected(EADDRINUSE);
    return real_bind();
  };
  shell::setup_application(app_, deps);

  // Exactly one line, ending in the OS text with errno 98 appended.
  EXPECT_THAT(rec.errors, ElementsAre("[gateway] loopback bridge unavailable: 无法启动 Tavo Gateway 本机桥接: "
                                      "Address already in use (os error 98)"));
  // The address stays unset and no listener is requested, yet the harness still starts and both
  // server records are written.
  EXPECT_FALSE(gateway_bridge::gateway_session_state(app_).bridge_base().has_value());
  EXPECT_EQ(std::count(rec.steps.begin(), rec.steps.end(), "thread:gateway-listener"), 0);
  EXPECT_EQ(rec.steps.back(), "harness-start");
  EXPECT_EQ(servers().size(), 2u);
}

TEST_F(SetupTest, ListenerFailuresOfTheMcpEndpointsLeaveTheirRecordsAlone) {
  // A first start records both endpoints.
  Recorder first;
  shell::setup_application(app_, first.deps(app_));
  auto before = servers();

  // The second start cannot read the knowledge port and cannot bind the relay.
  Recorder second;
  auto deps = second.deps(app_);
  int binds = 0;
  auto real_bind = deps.bind_listener;
  deps.bind_listener = [&]() -> std::expected<int, int> {
    // Only the third bind of the second start fails, with EMFILE. The matching [vyra] line ties
    // the third bind to that listener.
    if (++binds == 3) return std::unexpected(EMFILE);
    return real_bind();
  };
  int ports = 0;
  auto real_port = deps.listener_port;
  deps.listener_port = [&](int fd) -> std::expected<uint16_t, int> {
    // The second port read fails with EBADF. The matching [knowledge] line ties it to the
    // knowledge listener.
    if (++ports == 2) return std::unexpected(EBADF);
    return real_port(fd);
  };
  shell::setup_application(app_, deps);

  EXPECT_THAT(second.errors,
              ElementsAre("[knowledge] loopback MCP unavailable: 无法读取知识库桥接端口: Bad file descriptor (os error 9)",
                          "[vyra] loopback bridge unavailable: 无法启动 Vyra 本机桥接：Too many open files (os error 24)"));
  // The failed listeners leave their earlier records exactly as the first start wrote them.
  EXPECT_EQ(servers(), before);
}

TEST_F(SetupTest, TwoStartsKeepOneRecordPerLocalServerWithTheNewestAddress) {
  Recorder first, second;
  shell::setup_application(app_, first.deps(app_));
  auto old_list = servers();
  shell::setup_application(app_, second.deps(app_));
  auto list = servers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["serverName"], "tavo-local-knowledge");
  EXPECT_EQ(list[1]["serverName"], "kestrum-vyra");
  // Each start records a new address, and the old record is replaced in place, so there are still
  // two.
  EXPECT_NE(list[0]["url"], old_list[0]["url"]);
  EXPECT_NE(list[1]["url"], old_list[1]["url"]);
}

TEST_F(SetupTest, AnUnwritablePatchFileCostsOneLinePerServer) {
  // A folder where the patch file's folder should be makes every write fail.
  std::filesystem::create_directories(home_ / "zel");
  { std::ofstream(home_ / "zel" / "profiles") << "not a folder"; }
  Recorder rec;
  shell::setup_application(app_, rec.deps(app_));
  // One error per server, knowledge first. The listener is still requested and the harness still
  // starts.
  ASSERT_EQ(rec.errors.size(), 2u);
  EXPECT_THAT(rec.errors[0], HasSubstr("[knowledge] MCP profile setup failed: "));
  EXPECT_THAT(rec.errors[1], HasSubstr("[vyra] MCP profile setup failed: "));
  EXPECT_THAT(rec.steps, ::testing::Contains("thread:knowledge-listener"));
  EXPECT_EQ(rec.steps.back(), "harness-start");
}

TEST_F(SetupTest, StatisticsSwitchedOffClearTheCheckMarkAndPrepareNothing) {
  // This marker file in the data folder switches statistics off.
  std::filesystem::create_directories(*app_.data_dir_);
  { std::ofstream(*app_.data_dir_ / "telemetry-disabled") << "disabled\n"; }
  auto deps = shell::default_startup_deps();
  Recorder rec;
  auto recorded = rec.deps(app_);
  // Only the report step is real here, so its reaction to the marker can be seen while the other
  // steps stay recorded.
  recorded.send_startup_report = deps.send_startup_report;  // the real report
  shell::setup_application(app_, recorded);

  // Exactly one menu-check call, which unchecks the statistics item, and no install id file
  // appears.
  auto marks = app_.calls_of("menu-check");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].label, "tavo-work-menu/telemetry-enabled");
  EXPECT_EQ(marks[0].detail, "false");
  EXPECT_FALSE(std::filesystem::exists(*app_.data_dir_ / "telemetry-install-id"));
}

}  // namespace
