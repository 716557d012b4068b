// Start attempts against the fake harness, through a FakeApp.
#include "zel_server/supervisor.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "zel_server/bridge_key.h"
#include "zel_server/flags.h"
#include "zel_server/harness_port.h"
#include "zel_server/harness_test_support.h"
#include "zel_server/options.h"
#include "zel_server/state.h"

namespace zel_server {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeApp;
using testing_support::TempDir;
using zel_test::ScopedEnv;

// Gives each test a fresh preferred port, a ZelServerState registered on the app, a temporary home
// and a fake harness chosen through environment variables. TearDown waits for supervisor threads
// before stopping the harness, so no attempt outlives the test.
class HarnessSupervisor : public testing::Test {
 protected:
  void SetUp() override {
    saved_options_ = harness_options();
    HarnessOptions options;
    // The preferred port is what the harness is asked for with --port when it is free at start
    // time.
    options.preferred_port = testing_support::free_loopback_port();
    // Far above a start under sanitizers on a loaded machine; cases that must time out set their own.
    options.ready_timeout = std::chrono::seconds(30);
    options.poll_interval = std::chrono::milliseconds(50);
    // The guard program comes from the test build's binary directory.
    options.guard_program = fs::path(TAVO_TEST_BINARY_DIR) / "bin" / "tavo-rizo-guard";
    set_harness_options(options);
    // These flags are process-wide atomics, so each test starts and ends with them cleared.
    reset_flags();
    // Registered before any start so that the supervisor records the child in this state.
    app_.states().manage<ZelServerState>(std::make_shared<ZelServerState>());
    // resources_ lies under the temporary directory but is not created here;
    // ProgramsThatCannotStart creates it.
    app_.resources_ = dir_ / "resources";
    fs::create_directories(dir_ / "home");
    // ZEL_BIN makes the supervisor launch the fake, and ZEL_HOME is a fresh directory that is
    // searched for the patch file. The record file collects the fake's args, env, pid and
    // listening port.
    envs_.emplace_back(std::make_unique<ScopedEnv>("ZEL_BIN", zel_test::fake_harness_path()));
    envs_.emplace_back(std::make_unique<ScopedEnv>("ZEL_HOME", (dir_ / "home").string()));
    envs_.emplace_back(std::make_unique<ScopedEnv>("FAKE_HARNESS_RECORD", record()));
    envs_.emplace_back(std::make_unique<ScopedEnv>("FAKE_HARNESS_LIFETIME", "30"));
    // Default mode; tests call set_mode again to override it.
    set_mode("ok");
  }

  void TearDown() override {
    // Waiting first lets any running attempt end before the harness is stopped and the options and
    // environment it reads are put back.
    EXPECT_TRUE(wait_idle());
    stop_harness_server(app_);
    reset_flags();
    // Clears the process-wide port that a successful start recorded.
    set_current_harness_port(std::nullopt);
    set_harness_options(saved_options_);
    // Cleared last, so the variables stay set while the stop above runs.
    envs_.clear();
  }

  static void reset_flags() {
    app_quitting.store(false);
    zel_restart_requested.store(false);
    zel_supervisor_running.store(false);
  }

  // Each call appends another ScopedEnv instead of replacing one, so the latest call's value is
  // the one in effect until envs_ is cleared.
  void set_mode(const std::string& mode) { envs_.emplace_back(std::make_unique<ScopedEnv>("FAKE_HARNESS_MODE", mode)); }
  void set_env(const char* name, std::optional<std::string> value) {
    envs_.emplace_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // Changes only the ready timeout, keeping the fixture's port and poll interval.
  void set_ready_timeout(std::chrono::milliseconds timeout) {
    auto options = harness_options();
    options.ready_timeout = timeout;
    set_harness_options(options);
  }

  // Idle means no supervisor thread is alive; gives false once limit passes, 20 s by default.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return zel_test::wait_until([] { return supervisor_threads_alive() == 0; }, limit);
  }

  // Runs one start request to its end and returns what reached the start page.
  std::optional<std::string> start_and_wait() {
    request_harness_start(app_);
    EXPECT_TRUE(wait_idle());
    auto evals = app_.calls_of("eval");
    if (evals.empty()) return std::nullopt;
    // One start request ends in at most one report.
    EXPECT_EQ(evals.size(), 1u);
    return zel_test::startup_error_of(evals.back().detail);
  }

  // The recorded harness's pid.
  std::optional<pid_t> recorded_child() {
    // The child is read under the state's mutex because the supervisor thread writes it.
    auto state = zel_server_state(app_);
    std::lock_guard lock(state->mutex);
    if (!state->child) return std::nullopt;
    return state->child->pid();
  }

  std::string record() const { return (dir_ / "record").string(); }

  TempDir dir_;
  FakeApp app_;
  HarnessOptions saved_options_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

// A patch file in ZEL_HOME puts --patch and its path right after "web". The harness is then
// recorded with its pid and port, signed in and shown, and stopping it clears both and ends the
// process.
TEST_F(HarnessSupervisor, ReadyHarnessIsRecordedSignedInAndShown) {
  std::ofstream(dir_ / "home/tavo-gateway.patch.yml") << "patch";
  // stdout is captured to find the startup-port line naming the preferred port.
  testing::internal::CaptureStdout();
  auto error = start_and_wait();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error);

  auto port = harness_options().preferred_port;
  EXPECT_NE(printed.find(fmt::format("[zel] startup port: {}\n", port)), std::string::npos) << printed;
  using Values = std::vector<std::string>;
  EXPECT_EQ(zel_test::record_values(record(), "arg"),
            (Values{"web", "--patch", (dir_ / "home/tavo-gateway.patch.yml").string(), "--no-open", "--port",
                    std::to_string(port)}));
  auto env = zel_test::record_values(record(), "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "ZEL_HOME=" + (dir_ / "home").string()), env.end());
  // The harness gets the local bridge key through its environment.
  EXPECT_NE(std::find(env.begin(), env.end(), "TAVO_GATEWAY_LOCAL_API_KEY=" + local_bridge_key()), env.end());

  auto calls = app_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "rules");
  EXPECT_EQ(calls[1].op, "cookie");
  EXPECT_EQ(calls[2].op, "navigate");
  EXPECT_EQ(calls[2].detail, fmt::format("http://127.0.0.1:{}/", port));
  ASSERT_EQ(app_.cookies_.size(), 1u);
  EXPECT_EQ(app_.cookies_[0].domain, "127.0.0.1");
  EXPECT_EQ(app_.cookies_[0].same_site, "Lax");

  auto child = recorded_child();
  ASSERT_TRUE(child);
  // The recorded child is the process the fake wrote its pid from.
  EXPECT_EQ(std::to_string(*child), zel_test::record_values(record(), "pid").at(0));
  EXPECT_EQ(current_harness_port(), port);
  // The running flag is clear again once the attempt is over.
  EXPECT_FALSE(zel_supervisor_running.load());

  stop_harness_server(app_);
  EXPECT_FALSE(recorded_child());
  EXPECT_FALSE(current_harness_port());
  EXPECT_FALSE(zel_test::process_alive(*child));
  // A second stop, with nothing recorded, must not fail.
  stop_harness_server(app_);  // nothing recorded: nothing happens
}

// When the preferred port is already bound, the harness is started with --port 0, and the port it
// reports listening on becomes the current one.
TEST_F(HarnessSupervisor, TakenPreferredPortFallsBackToAutomatic) {
  // Hold the preferred port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness_options().preferred_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  testing::internal::CaptureStdout();
  auto error = start_and_wait();
  std::string printed = testing::internal::GetCapturedStdout();
  ::close(fd);
  EXPECT_FALSE(error);
  EXPECT_NE(printed.find("[zel] startup port: automatic\n"), std::string::npos) << printed;
  auto args = zel_test::record_values(record(), "arg");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--port");
  EXPECT_EQ(args.back(), "0");
  auto listening = zel_test::record_values(record(), "listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(current_harness_port(), std::stoi(listening[0]));
}

// Each mode makes the fake fail in a different way. The start page gets either the exit status or
// signal with the captured output, or the timeout text with the recent output. The attempt must
// leave no process, child or port behind.
TEST_F(HarnessSupervisor, EveryStartFailureReachesTheStartPage) {
  struct Case {
    std::string mode;
    std::string expected;       // the whole text, or its first line when lines vary
    std::vector<std::string> also;  // further lines, in any order
    bool times_out = false;
  };
  // Output lines that may carry credentials appear as this placeholder.
  const std::string hidden = "[已隐藏可能包含凭据的输出]";
  const Case cases[] = {
      {"exit-output", "zel 服务启动失败（进程已退出：exit status: 1）\n[stderr] fatal: config broken\n[stderr] see the log", {}},
      {"exit-silent", "zel 服务启动失败（进程已退出：exit status: 3，没有输出错误信息）", {}},
      {"crash", "zel 服务启动失败（进程已退出：signal: 11 (SIGSEGV)）\n[stdout] about to crash", {}},
      {"never-ready", "zel 服务启动超时（3 秒内未收到监听地址）\n最近输出：", {"[stdout] starting slowly", "[stderr] still starting"},
       true},
      {"stderr-ready", "zel 服务启动超时（3 秒内未收到监听地址）\n最近输出：\n[stderr] " + hidden, {}, true},
      {"bad-address", "zel 服务启动超时（3 秒内未收到监听地址）\n最近输出：",
       {"[stdout] booting the web server", "[stdout] " + hidden}, true},
  };
  // Modes with times_out run under a 3 s limit, and the expected timeout text embeds that 3; the
  // others get 30 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    // An exit must be reported as an exit however slowly the harness gets there.
    set_ready_timeout(c.times_out ? std::chrono::seconds(3) : std::chrono::seconds(30));
    // Drops the previous case's calls so that start_and_wait sees only this attempt's eval.
    app_.clear_calls();
    auto error = start_and_wait();
    ASSERT_TRUE(error);
    if (c.also.empty()) {
      EXPECT_EQ(*error, c.expected);
    } else {
      EXPECT_TRUE(error->starts_with(c.expected + "\n")) << *error;
      for (const auto& line : c.also) EXPECT_NE(error->find("\n" + line), std::string::npos) << *error;
    }
    EXPECT_FALSE(recorded_child());
    EXPECT_FALSE(current_harness_port());
    auto pid = zel_test::record_values(record(), "pid");
    ASSERT_EQ(pid.size(), 1u);
    // Exactly one pid is recorded, and that process must be gone.
    EXPECT_FALSE(zel_test::process_alive(std::stoi(pid[0]))) << "a failed attempt leaves no harness behind";
    EXPECT_TRUE(app_.calls_of("navigate").empty());
  }
}

TEST_F(HarnessSupervisor, TheRingKeepsTheLastTwelveLinesOfAnExitedHarness) {
  set_mode("exit-many-lines");
  auto error = start_and_wait();
  std::string expected = "zel 服务启动失败（进程已退出：exit status: 1）";
  for (int i = 2; i <= 13; ++i) expected += "\n[stderr] line " + std::to_string(i);
  EXPECT_EQ(error, expected);
}

// When the harness closes stdout and stderr without announcing an address, the wait ends at once.
// The timeout text still names the configured limit of 60.
TEST_F(HarnessSupervisor, ClosedStreamsEndTheWaitAtOnce) {
  set_mode("close-streams");
  set_ready_timeout(std::chrono::seconds(60));
  auto error = start_and_wait();  // start_and_wait allows 20 s, far below the time limit
  EXPECT_EQ(error, "zel 服务启动超时（60 秒内未收到监听地址）\n最近输出：\n[stderr] closing my streams");
  auto pid = zel_test::record_values(record(), "pid");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_FALSE(zel_test::process_alive(std::stoi(pid[0])));
}

// Output lines that may hold credentials are logged as the placeholder under both prefixes, and
// the ready line's query is hidden. None of the strings checked below, nor the bridge key, may
// appear in stderr.
TEST_F(HarnessSupervisor, CredentialsAndTheTokenNeverReachTheLog) {
  set_mode("credentials");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_and_wait());
  std::string logged = testing::internal::GetCapturedStderr();
  const std::string hidden = "[已隐藏可能包含凭据的输出]";
  EXPECT_NE(logged.find("[zel] " + hidden + "\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[zel:stderr] " + hidden + "\n"), std::string::npos) << logged;
  auto listening = zel_test::record_values(record(), "listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(logged.find("[zel] ready on http://127.0.0.1:" + listening[0] + " (access query hidden)\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("abc"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("token"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(local_bridge_key()), std::string::npos) << logged;
}

// Invalid UTF-8 before the ready line does not stop the address from being found: the start
// succeeds and one navigation follows.
TEST_F(HarnessSupervisor, InvalidUtf8OutputDoesNotHideTheReadyLine) {
  set_mode("invalid-utf8");
  EXPECT_FALSE(start_and_wait());
  EXPECT_EQ(app_.calls_of("navigate").size(), 1u);
}

// A ZEL_BIN naming a missing file reports the search order, naming either the runtime beside the
// resources or that resources could not be resolved, plus the OS error. A file without execute
// permission reports the permission error.
TEST_F(HarnessSupervisor, ProgramsThatCannotStart) {
  fs::create_directories(*app_.resources_);
  auto not_executable = dir_ / "not-executable";
  // Created without an execute bit, so starting it fails with EACCES.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    bool has_resources;
    std::string expected;
  };
  const Case cases[] = {
      {(dir_ / "missing/zel").string(), true,
       "找不到 zel 运行环境：已依次检查 ZEL_BIN、应用内置 runtime（" + (*app_.resources_ / "../runtime").string() +
           "）、PATH 上的 zel。\n原始错误：No such file or directory (os error 2)"},
      {(dir_ / "missing/zel").string(), false,
       "找不到 zel 运行环境：已依次检查 ZEL_BIN、应用内置 runtime（无法解析资源目录）、PATH 上的 zel。\n原始错误：No such "
       "file or directory (os error 2)"},
      {not_executable.string(), true, "无法启动 zel: Permission denied (os error 13)"},
  };
  // Saved so that the cases can switch between the real resource directory and none.
  auto resources = app_.resources_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    set_env("ZEL_BIN", c.program);
    app_.resources_ = c.has_resources ? resources : std::nullopt;
    app_.clear_calls();
    EXPECT_EQ(start_and_wait(), c.expected);
    EXPECT_FALSE(recorded_child());
  }
}

// A supervisor thread that cannot start, or gets no memory as it starts:
// the start page says so, and the next request starts the harness.
TEST_F(HarnessSupervisor, ASupervisorThreadThatCannotStartIsAStartError) {
  // A thread start refused outright and one failing for lack of memory as it starts must both be
  // reported, and neither may stop a later request from starting the harness.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "failing as it starts");
    app_.clear_calls();
    {
      std::optional<support::RefusedThreadStarts> no_threads;
      std::optional<support::FailingThreadStarts> failing_threads;
      if (refused)
        no_threads.emplace();
      else
        failing_threads.emplace();
      request_harness_start(app_);
      ASSERT_TRUE(wait_idle());
    }
    auto evals = app_.calls_of("eval");
    ASSERT_EQ(evals.size(), 1u);
    auto error = zel_test::startup_error_of(evals.back().detail);
    ASSERT_TRUE(error);
    // A refusal reports a varying OS error after the prefix, so only the prefix is checked; the
    // memory case has a fixed text.
    if (refused)
      EXPECT_TRUE(error->starts_with("无法启动 zel: ")) << *error;
    else
      EXPECT_EQ(*error, "无法启动 zel: 内存不足");
    EXPECT_FALSE(recorded_child());

    // With threads working again, a second request must start the harness with no error report.
    app_.clear_calls();
    request_harness_start(app_);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(recorded_child());
    EXPECT_TRUE(app_.calls_of("eval").empty());
    stop_harness_server(app_);
  }
}

// While the first attempt waits for a ready line delayed by 400 ms, three more requests arrive.
// They merge into a single follow-up attempt, which replaces the first harness.
TEST_F(HarnessSupervisor, RequestsDuringAnAttemptCauseExactlyOneMore) {
  set_env("FAKE_HARNESS_READY_DELAY_MS", "400");
  set_ready_timeout(std::chrono::seconds(10));
  request_harness_start(app_);
  // Waits until the fake has written its pid, so that the later requests land during the attempt.
  ASSERT_TRUE(zel_test::wait_until([&] { return zel_test::record_values(record(), "pid").size() == 1; }));
  pid_t first = std::stoi(zel_test::record_values(record(), "pid")[0]);
  for (int i = 0; i < 3; ++i) request_harness_start(app_);
  ASSERT_TRUE(wait_idle());

  auto navigations = app_.calls_of("navigate");
  EXPECT_EQ(navigations.size(), 2u) << "one attempt for the first request, one for the three later ones";
  EXPECT_FALSE(zel_test::process_alive(first)) << "the second attempt stopped the first harness";
  auto child = recorded_child();
  ASSERT_TRUE(child);
  EXPECT_NE(*child, first);
  EXPECT_TRUE(zel_test::process_alive(*child));
  EXPECT_TRUE(app_.calls_of("eval").empty());
}

// With app_quitting set, the request starts no thread and no harness, so the record file is never
// created.
TEST_F(HarnessSupervisor, NoStartWhileQuitting) {
  app_quitting.store(true);
  request_harness_start(app_);
  EXPECT_FALSE(zel_supervisor_running.load());
  EXPECT_EQ(supervisor_threads_alive(), 0);
  EXPECT_FALSE(fs::exists(record()));
}

// The harness is still 3 s from ready when the quit comes; stopping kills it at once, and the
// attempt ends without showing anything or recording a child.
TEST_F(HarnessSupervisor, AQuitDuringAnAttemptKillsTheStartingHarness) {
  set_env("FAKE_HARNESS_READY_DELAY_MS", "3000");
  set_ready_timeout(std::chrono::seconds(10));
  request_harness_start(app_);
  ASSERT_TRUE(zel_test::wait_until([&] { return zel_test::record_values(record(), "pid").size() == 1; }));
  pid_t pid = std::stoi(zel_test::record_values(record(), "pid")[0]);

  // What the quit paths do.
  app_quitting.store(true);
  zel_restart_requested.store(false);
  stop_harness_server(app_);

  EXPECT_FALSE(zel_test::process_alive(pid));
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(recorded_child());
  EXPECT_TRUE(app_.calls().empty()) << "nothing shown for a harness stopped on purpose";
}

// No stop call is made here: the supervisor itself must stop the harness it just started and
// record no child.
TEST_F(HarnessSupervisor, AQuitAtTheEndOfAnAttemptStopsTheNewHarness) {
  set_env("FAKE_HARNESS_READY_DELAY_MS", "300");
  set_ready_timeout(std::chrono::seconds(10));
  request_harness_start(app_);
  ASSERT_TRUE(zel_test::wait_until([&] { return zel_test::record_values(record(), "pid").size() == 1; }));
  pid_t pid = std::stoi(zel_test::record_values(record(), "pid")[0]);
  app_quitting.store(true);  // seen only when the attempt ends
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(recorded_child());
  EXPECT_FALSE(zel_test::process_alive(pid));
}

// A FakeApp without a ZelServerState still works: stop does nothing, a start succeeds and leaves a
// state behind, and stopping leaves that state without a child.
TEST_F(HarnessSupervisor, WorksWithoutARegisteredState) {
  FakeApp bare;
  stop_harness_server(bare);  // nothing registered: nothing to stop
  request_harness_start(bare);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(bare.calls_of("navigate").size(), 1u);
  stop_harness_server(bare);
  auto state = zel_server_state(bare);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->child);
}

}  // namespace
}  // namespace zel_server
