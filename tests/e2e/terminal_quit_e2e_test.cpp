// The app started from a terminal, as its own process group, and ended as a
// terminal ends it: Ctrl-C (SIGINT) or a closed terminal (SIGHUP) reach the
// whole group, the app's web processes and WebKit's network process with it.
// The app ends through its quit every time, with an exit status and nothing
// of the harness left, and a quit during an import blames no file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_run.h"
#include "e2e_support.h"
#include "knowledge_parsing/protocol/parser_protocol.h"
#include "knowledge_parsing/render_fixture.h"
#include "support/group_members.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::group_members;
using testing_support::stat_field;

std::string describe(const std::optional<int>& status) {
  return status ? support::exit_status_text(*status) : "still running";
}

// The binary pinned to the first two cores, as a wrapper whose exec keeps
// the pid: a two-core machine under the load of several apps.
fs::path two_core_binary(const fs::path& dir) {
  auto wrapper = dir / "tavo-two-cores.sh";
  testing_support::write_text(wrapper, "#!/bin/sh\nexec taskset -c 0,1 '" + e2e::app_binary().string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

struct GroupRun {
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  fs::path record = home / "harness-record";
  std::unique_ptr<e2e::DirectApp> app;
  std::chrono::steady_clock::time_point signal_at{};
  bool signalled = false;
  e2e::HarnessRecord harness;
};

// Rounds of several apps side by side on two cores. Each app's group gets one
// of the four quit signals at a different moment after its harness page was
// asked for: among them, while WebKit still starts the hidden windows' web
// process, which the same signal ends. Every app ends with status 0, its
// harness and the harness's guard end with it, and nothing of its group is
// left. TAVO_E2E_QUIT_ROUNDS sets more rounds for a longer run by hand.
TEST(TerminalQuitE2E, SignalsToTheWholeGroupEndEveryAppThroughItsQuit) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  const char* asked = std::getenv("TAVO_E2E_QUIT_ROUNDS");
  const int kRounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 6;
  constexpr int kApps = 4;
  const int signals[] = {SIGINT, SIGHUP, SIGINT, SIGHUP, SIGTERM, SIGQUIT};
  testing_support::TempDir dir;
  const fs::path binary = two_core_binary(dir.path());
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();

  for (int round = 0; round < kRounds; ++round) {
    const int sig = signals[round % std::size(signals)];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + sigabbrev_np(sig));
    std::vector<std::unique_ptr<GroupRun>> runs;
    for (int i = 0; i < kApps; ++i) {
      auto run = std::make_unique<GroupRun>();
      auto app = e2e::DirectApp::start(**display, binary, e2e::app_env(run->home.path(), run->record, run->stats),
                                       run->home / "app.log");
      ASSERT_TRUE(app) << app.error();
      run->app = std::move(*app);
      runs.push_back(std::move(run));
    }
    // Each group is signalled 0 to 1.2 s after its harness page was asked for.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool all_signalled = false;
    while (!all_signalled && std::chrono::steady_clock::now() < deadline) {
      all_signalled = true;
      for (int i = 0; i < kApps; ++i) {
        auto& run = *runs[i];
        if (run.signalled) continue;
        all_signalled = false;
        auto now = std::chrono::steady_clock::now();
        if (run.signal_at == std::chrono::steady_clock::time_point{}) {
          run.harness = e2e::HarnessRecord::read(run.record);
          if (run.harness.page_loaded()) run.signal_at = now + 300ms * ((round + i) % 5);
        } else if (now >= run.signal_at) {
          ASSERT_EQ(::kill(-run.app->pid(), sig), 0);
          run.signalled = true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < kApps; ++i) {
      auto& run = *runs[i];
      SCOPED_TRACE("app " + std::to_string(i));
      ASSERT_TRUE(run.signalled) << "its harness page was never asked for\n" << run.app->log_text();
      auto status = run.app->wait_exit(30s);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << describe(status) << "\n" << run.app->log_text();
      // The web processes the signal ended were not brought back.
      EXPECT_EQ(run.app->log_text().find("reloading its page"), std::string::npos) << run.app->log_text();
      EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(run.harness.pid); }, 10s))
          << "the harness outlived the app";
      EXPECT_TRUE(e2e::poll_until([&] { return group_members(run.harness.pid).empty(); }, 10s))
          << "the harness's group (its guard's) outlived the app";
      EXPECT_TRUE(e2e::poll_until([&] { return group_members(run.app->pid()).empty(); }, 10s))
          << group_members(run.app->pid()).size() << " processes of the app's group outlived it";
      for (pid_t group : {run.harness.pid, run.app->pid()})
        for (pid_t left : group_members(group)) ::kill(left, SIGKILL);
    }
  }
}

// Ctrl-C while an import reads scans in the text worker: the app ends with
// status 0, the worker (in a group of its own, out of the terminal's reach)
// ends with it, and after a restart no file of that import stands failed;
// imported again, every one of them is read.
TEST(TerminalQuitE2E, CtrlCDuringAnImportBlamesNoFile) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record = home / "harness-record";
  auto user = home / "user";
  fs::create_directories(user);
  support::Json paths = support::Json::array();
  for (int i = 1; i <= 5; ++i) {
    auto pdf = user / ("scan-" + std::to_string(i) + ".pdf");
    testing_support::write_pages_pdf(pdf, {{"Scanned minutes page one", true}, {"Scanned minutes page two", true}});
    paths.push_back(pdf.string());
  }
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();
  // The harness page runs `body` once it has the app's page global, once per
  // run (the `once` file), and reports what it met.
  auto page_script = [&](const std::string& body) {
    return "(async () => {"
           "  while (!window.__TAVO__) await new Promise(r => setTimeout(r, 50));"
           "  const t = window.__TAVO__, paths = " +
           paths.dump() + ";" + "  try {" + body +
           "  } catch (e) { fetch('/script-failed?' + encodeURIComponent(String(e))); }"
           "})();";
  };
  auto start = [&](const std::string& body, const std::string& once) {
    auto env = e2e::app_env(home.path(), record, stats);
    env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT", page_script(body));
    env.emplace_back("FAKE_HARNESS_SCRIPT_ONCE", (home / once).string());
    return e2e::DirectApp::start(**display, e2e::app_binary(), env, home / (once + ".log"));
  };
  auto requested = [&](const std::string& prefix) -> std::string {
    for (const auto& r : e2e::HarnessRecord::read(record).requests)
      if (r.starts_with(prefix)) return r;
    return {};
  };

  {
    auto app = start(
        "const libs = await t.invoke('knowledge_library_create', {name: '扫描件', description: ''});"
        "fetch('/importing');"
        "await t.invoke('knowledge_import', {libraryId: libs[0].id, paths});"
        "fetch('/imported');",
        "first-run");
    ASSERT_TRUE(app) << app.error();
    const pid_t group = (*app)->pid();
    auto parser = fs::canonical(e2e::app_binary().parent_path() / knowledge_parsing::kParserProgramName);
    std::vector<pid_t> workers;
    ASSERT_TRUE(e2e::poll_until(
        [&] {
          workers.clear();
          for (pid_t pid : testing_support::processes_running(parser))
            if (stat_field(pid, 2) == group) workers.push_back(pid);
          return !workers.empty();
        },
        60s))
        << e2e::read_text(record) << (*app)->log_text();
    // The worker is out of the group the terminal signals.
    EXPECT_NE(stat_field(workers.front(), 3), group);
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    auto status = (*app)->wait_exit(20s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe(status) << "\n" << (*app)->log_text();
    for (pid_t worker : workers)
      EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(worker); }, 10s)) << "a worker outlived the app";
    ASSERT_FALSE(requested("/importing").empty());
    EXPECT_TRUE(requested("/imported").empty()) << "the import ended before the signal came";
  }

  // Started again: the library holds no failed source; the same files import.
  auto app = start(
      "const libs = await t.invoke('knowledge_library_list', {});"
      "const kept = await t.invoke('knowledge_source_list', {libraryId: libs[0].id});"
      "fetch('/kept?failed=' + kept.filter(s => s.status === 'failed').length + '&all=' + kept.length);"
      "const again = await t.invoke('knowledge_import', {libraryId: libs[0].id, paths});"
      "fetch('/again?' + again.sources.map(s => s.status).sort().join(','));",
      "second-run");
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(e2e::poll_until([&] { return !requested("/again?").empty() || !requested("/script-failed").empty(); },
                              120s))
      << e2e::read_text(record) << (*app)->log_text();
  EXPECT_EQ(requested("/script-failed"), "");
  EXPECT_EQ(requested("/kept?"), "/kept?failed=0&all=0");
  EXPECT_EQ(requested("/again?"), "/again?ready,ready,ready,ready,ready");
}

}  // namespace
