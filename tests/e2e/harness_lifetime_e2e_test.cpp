// The harness and what it starts end with the app, however the app ends, and
// so do the analysis runs of questions; a termination signal during start-up
// ends the app like a later one; a page whose web process died comes back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "app_run.h"
#include "e2e_support.h"
#include "support/group_members.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::group_members;
using testing_support::stat_field;

std::string describe(const std::optional<int>& status) {
  return status ? support::exit_status_text(*status) : "still running";
}

// The process runs our binary (not the shell that execs it) and catches sig.
bool catches(pid_t pid, int sig) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe != std::filesystem::canonical(e2e::app_binary())) return false;
  std::istringstream status(e2e::read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// The pid the fake harness recorded under `key` ("grandchild", "helper").
pid_t recorded_pid(const std::string& text, const std::string& key);

struct AppRun {
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  std::filesystem::path record = home / "harness-record";
  std::unique_ptr<e2e::VirtualDisplay> display;
  std::unique_ptr<e2e::DirectApp> app;

  support::Status start(e2e::EnvList extra = {}) {
    auto env = e2e::app_env(home.path(), record, stats);
    env.insert(env.end(), extra.begin(), extra.end());
    auto d = e2e::VirtualDisplay::start();
    if (!d) return support::fail(d.error());
    display = std::move(*d);
    auto a = e2e::DirectApp::start(*display, e2e::app_binary(), env, home / "app.log");
    if (!a) return support::fail(a.error());
    app = std::move(*a);
    return {};
  }
  // Starts the app and waits for the harness's page; fails the test when it never loads.
  void start_loaded(e2e::EnvList extra, e2e::HarnessRecord& record) {
    ASSERT_TRUE(start(std::move(extra)));
    record = wait_page_loaded();
    ASSERT_TRUE(record.page_loaded()) << record.text << app->log_text();
  }
  // The same with the harness starting a helper in a session of its own; the helper's pid.
  void start_with_session_helper(e2e::HarnessRecord& record, pid_t& helper) {
    ASSERT_NO_FATAL_FAILURE(start_loaded({{"FAKE_HARNESS_MODE", "session-helper"}}, record));
    helper = recorded_pid(record.text, "helper");
    ASSERT_TRUE(e2e::poll_until([&] { return stat_field(helper, 4) == helper; }, 5s))
        << "the helper made no session of its own";
  }
  e2e::HarnessRecord wait_page_loaded() {
    e2e::HarnessRecord r;
    e2e::poll_until(
        [&] {
          r = e2e::HarnessRecord::read(record);
          return r.page_loaded();
        },
        30s);
    return r;
  }
};

TEST(StartupSignalE2E, EndsWithStatusZeroWhenItComesAtOnce) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    AppRun run;
    ASSERT_TRUE(run.start());
    // As soon as the binary runs with the handler in place: long before its
    // window or the harness exist.
    ASSERT_TRUE(e2e::poll_until([&] { return catches(run.app->pid(), sig); }, 10s)) << run.app->log_text();
    ASSERT_EQ(::kill(run.app->pid(), sig), 0);
    auto status = run.app->wait_exit(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe(status) << "\n" << run.app->log_text();
    auto record = e2e::HarnessRecord::read(run.record);
    if (record.pid > 0) {
      EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(record.pid); }, 5s));
    }
  }
}

TEST(HarnessLifetimeE2E, WhatTheHarnessStartedEndsWithTheAppHoweverItEnds) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  // A logout hangs up; kill -9 and a crash leave no handler to run.
  for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    AppRun run;
    e2e::HarnessRecord record;
    ASSERT_NO_FATAL_FAILURE(run.start_loaded({{"FAKE_HARNESS_MODE", "grandchild"}}, record));
    pid_t grandchild = recorded_pid(record.text, "grandchild");
    ASSERT_TRUE(e2e::process_alive(grandchild)) << record.text;
    // The harness leads its own group, which holds what it started; its
    // parent is the guard, not the app.
    EXPECT_GE(group_members(record.pid).size(), 2u);
    EXPECT_NE(stat_field(record.pid, 2), run.app->pid());

    ASSERT_EQ(::kill(run.app->pid(), sig), 0);
    auto status = run.app->wait_exit(10s);
    ASSERT_TRUE(status) << "still running";
    if (sig == SIGKILL)
      EXPECT_TRUE(WIFSIGNALED(*status)) << describe(status);
    else
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
    EXPECT_TRUE(e2e::poll_until([&] { return group_members(record.pid).empty(); }, 5s))
        << group_members(record.pid).size() << " processes of the harness's group outlived the app";
    EXPECT_FALSE(e2e::process_alive(grandchild));
    for (pid_t left : group_members(record.pid)) ::kill(left, SIGKILL);
  }
}

// A helper the harness started in a session of its own, as daemons do, is
// out of the harness's group: it ends with the app all the same.
TEST(HarnessLifetimeE2E, AHelperInASessionOfItsOwnEndsWithTheApp) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    AppRun run;
    e2e::HarnessRecord record;
    pid_t helper = -1;
    ASSERT_NO_FATAL_FAILURE(run.start_with_session_helper(record, helper));
    ASSERT_TRUE(e2e::process_alive(helper));

    ASSERT_EQ(::kill(run.app->pid(), sig), 0);
    ASSERT_TRUE(run.app->wait_exit(10s)) << "still running";
    EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(helper); }, 10s))
        << "the harness's helper outlived the app";
    EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(record.pid); }, 5s));
    if (e2e::process_alive(helper)) ::kill(helper, SIGKILL);
  }
}

// A signal to the app's whole process group (what a test runner, `timeout
// -s KILL` or a supervisor sends, or a terminal's Ctrl-C) never reaches the
// guard, which leads a group of its own: the harness, its group and a helper
// in a session of its own end with the app, and so does the guard.
TEST(HarnessLifetimeE2E, ASignalToTheAppsWholeGroupLeavesNothingBehind) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    AppRun run;
    e2e::HarnessRecord record;
    pid_t helper = -1;
    ASSERT_NO_FATAL_FAILURE(run.start_with_session_helper(record, helper));
    auto guard = static_cast<pid_t>(stat_field(record.pid, 2));
    ASSERT_GT(guard, 1);
    const pid_t app_group = run.app->pid();
    ASSERT_EQ(stat_field(app_group, 3), app_group) << "the app leads its group";
    EXPECT_NE(stat_field(guard, 3), app_group) << "the guard is in the app's group";

    ASSERT_EQ(::kill(-app_group, sig), 0);
    ASSERT_TRUE(run.app->wait_exit(10s)) << "still running";
    for (pid_t left : {helper, record.pid, guard})
      EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(left); }, 10s))
          << left << " outlived the app (helper " << helper << ", harness " << record.pid << ", guard " << guard
          << ")";
    EXPECT_TRUE(group_members(record.pid).empty());
    for (pid_t left : {helper, record.pid, guard})
      if (e2e::process_alive(left)) ::kill(left, SIGKILL);
  }
}

// The guard killed first: the harness ends with it, the app ends what is
// left of the harness's group, and a kill -9 of the app afterwards finds
// nothing of it left to outlive the app.
TEST(HarnessLifetimeE2E, TheGuardKilledFirstLeavesNothingOfTheHarnessGroup) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  AppRun run;
  e2e::HarnessRecord record;
  ASSERT_NO_FATAL_FAILURE(run.start_loaded({{"FAKE_HARNESS_MODE", "grandchild"}}, record));
  pid_t grandchild = recorded_pid(record.text, "grandchild");
  ASSERT_TRUE(e2e::process_alive(grandchild)) << record.text;
  auto guard = static_cast<pid_t>(stat_field(record.pid, 2));
  ASSERT_GT(guard, 1);
  ASSERT_EQ(stat_field(guard, 2), run.app->pid()) << "the harness's parent is the app's guard";

  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  EXPECT_TRUE(e2e::poll_until([&] { return group_members(record.pid).empty(); }, 10s))
      << group_members(record.pid).size() << " processes of the harness's group outlived its guard";
  EXPECT_TRUE(e2e::process_alive(run.app->pid()));

  ASSERT_EQ(::kill(run.app->pid(), SIGKILL), 0);
  ASSERT_TRUE(run.app->wait_exit(10s));
  EXPECT_TRUE(group_members(record.pid).empty());
  EXPECT_FALSE(e2e::process_alive(grandchild));
  EXPECT_FALSE(e2e::process_alive(record.pid));
  for (pid_t left : group_members(record.pid)) ::kill(left, SIGKILL);
}

TEST(HarnessLifetimeE2E, HarnessDiesWithACrashedApp) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  AppRun run;
  e2e::HarnessRecord record;
  ASSERT_NO_FATAL_FAILURE(run.start_loaded({}, record));
  ASSERT_TRUE(e2e::process_alive(record.pid));

  // Only the app: nothing of ours gets to stop the harness.
  ASSERT_EQ(::kill(run.app->pid(), SIGKILL), 0);
  auto status = run.app->wait_exit(10s);
  ASSERT_TRUE(status && WIFSIGNALED(*status));
  EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(record.pid); }, 5s))
      << "the harness outlived the crashed app";
  if (e2e::process_alive(record.pid)) ::kill(record.pid, SIGKILL);
}

// The pids the fake harness recorded under `key`.
pid_t recorded_pid(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "\t", 0) == 0) return std::stoi(line.substr(key.size() + 1));
  return -1;
}

// The harness page asks a question about an imported note; the analysis run
// that answers it (the fake harness, headless) takes a minute.
struct QuestionRun : AppRun {
  pid_t analysis = -1;
  pid_t analysis_child = -1;

  support::Status ask() {
    auto note = home / "note.md";
    testing_support::write_text(note, "# 第一章\n知识库从这里开始。\n");
    std::string script =
        "(async () => {"
        "  while (!window.__TAVO__) await new Promise(r => setTimeout(r, 50));"
        "  const t = window.__TAVO__;"
        "  try {"
        "    const libs = await t.invoke('knowledge_library_create', {name: '问答', description: ''});"
        "    await t.invoke('knowledge_import', {libraryId: libs[0].id, paths: [" +
        support::Json(note.string()).dump() +
        "]});"
        "    fetch('/question-asked');"
        "    await t.invoke('knowledge_query', {libraryId: libs[0].id, query: '知识库'});"
        "  } catch (e) { fetch('/script-failed?' + encodeURIComponent(String(e))); }"
        "})();";
    if (auto started = start({{"FAKE_HARNESS_PAGE_SCRIPT", script},
                              {"FAKE_HARNESS_SCRIPT_ONCE", (home / "script-ran").string()},
                              {"FAKE_HARNESS_HEADLESS_MS", "60000"}});
        !started)
      return started;
    std::string text;
    bool running = e2e::poll_until(
        [&] {
          text = e2e::read_text(record);
          analysis = recorded_pid(text, "headless");
          analysis_child = recorded_pid(text, "headless-child");
          return e2e::process_alive(analysis) && e2e::process_alive(analysis_child);
        },
        40s);
    if (!running) return support::fail("no analysis run started:\n" + text + "\n" + app->log_text());
    return {};
  }
  ~QuestionRun() {
    for (pid_t pid : {analysis, analysis_child})
      if (e2e::process_alive(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(AnalysisLifetimeE2E, AQuitEndsTheAnalysisRunsWithTheirChildren) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  QuestionRun run;
  auto asked = run.ask();
  ASSERT_TRUE(asked) << asked.error();

  ASSERT_EQ(::kill(run.app->pid(), SIGTERM), 0);
  auto status = run.app->wait_exit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
  EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(run.analysis); }, 5s))
      << "the analysis run outlived the quit";
  EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(run.analysis_child); }, 5s))
      << "the analysis run's child outlived the quit";
}

TEST(AnalysisLifetimeE2E, AnAnalysisRunDiesWithACrashedApp) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  QuestionRun run;
  auto asked = run.ask();
  ASSERT_TRUE(asked) << asked.error();

  ASSERT_EQ(::kill(run.app->pid(), SIGKILL), 0);
  auto status = run.app->wait_exit(10s);
  ASSERT_TRUE(status && WIFSIGNALED(*status));
  EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(run.analysis); }, 5s))
      << "the analysis run outlived the crashed app";
  EXPECT_TRUE(e2e::poll_until([&] { return !e2e::process_alive(run.analysis_child); }, 5s))
      << "the analysis run's child outlived the crashed app";
}

// The WebKit web processes the app started, oldest first.
std::vector<pid_t> web_processes_of(pid_t app) {
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = e2e::read_text(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    // After the name: state, ppid, ... and the start time as the 20th field.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 20 || std::stoi(fields[1]) != app || !comm.starts_with("WebKitWebProces")) continue;
    found.emplace_back(std::stoull(fields[19]), std::stoi(name));
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (auto& f : found) pids.push_back(f.second);
  return pids;
}

TEST(CrashedPageE2E, ComesBackAfterItsWebProcessDied) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record_path = home / "harness-record";
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();
  auto env = e2e::app_env(home.path(), record_path, stats);
  // Every load of the harness page, from the network or the cache, asks for this.
  env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT", "fetch('/page-ran?' + Math.random());");
  auto app = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "app.log");
  ASSERT_TRUE(app) << app.error();
  auto page_requests = [&] {
    auto r = e2e::HarnessRecord::read(record_path);
    return std::count_if(r.requests.begin(), r.requests.end(),
                         [](const std::string& t) { return t.starts_with("/page-ran?"); });
  };
  ASSERT_TRUE(e2e::poll_until([&] { return page_requests() == 1; }, 30s)) << (*app)->log_text();
  // Main's web process is the first one: the hidden windows' come after
  // main's first load, and share one of their own. Let it finish starting:
  // WebKit aborts the whole program when a web process dies while it is being
  // launched.
  std::vector<pid_t> web;
  e2e::poll_until([&] { return (web = web_processes_of((*app)->pid())).size() >= 2; }, 10s);
  std::this_thread::sleep_for(2s);
  web = web_processes_of((*app)->pid());
  ASSERT_EQ(web.size(), 2u) << "the harness page and the two privileged pages: two renderers";
  ASSERT_EQ(::kill(web.front(), SIGKILL), 0);
  EXPECT_TRUE(e2e::poll_until([&] { return page_requests() == 2; }, 20s))
      << "the harness page was not loaded again\n" << (*app)->log_text();
  EXPECT_TRUE(e2e::process_alive((*app)->pid()));
  // The privileged pages' renderer was not the harness page's: it lives on.
  EXPECT_TRUE(e2e::process_alive(web.back()));
}

}  // namespace
