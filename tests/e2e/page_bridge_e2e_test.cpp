// The page bridge as a hostile or unlucky page meets it: JSON text both ways,
// answers that come after the page went away, and a web process that dies.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "app_run.h"
#include "app_updates/update_fixtures.h"  // its loopback server only
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;

// Member order of a script's result is the browser's: compare as plain JSON.
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(v.dump()); }

// Runs a script on the page that builds the call and returns the promise;
// the outcome is {value} or {error}.
support::Result<Json> settle(e2e::Session& s, const std::string& make_promise) {
  return s.execute_async("const done = arguments[0];"
                         "Promise.resolve().then(() => " + make_promise + ")"
                         ".then(v => done({value: v === undefined ? null : v}), e => done({error: String(e)}));");
}

TEST(PageBridgeE2E, CarriesJsonTextAndRefusesWhatJsonCannotSay) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));

  const std::string good = "window.__TAVO__.invoke('ui_runtime_ready', {report: {featureButtons: 3, "
                           "versionText: 'Tavo Rizo 0.6.3', redundantMarkHidden: true}})";
  struct Case {
    const char* name;
    std::string call;
    nlohmann::json outcome;  // null: any error
  };
  const Case cases[] = {
      {"empty name", "window.__TAVO__.invoke('', {})", {{"error", "Command  not allowed by ACL"}}},
      {"lone surrogate",
       "window.__TAVO__.invoke('ui_runtime_ready', {report: String.fromCharCode(0xD800)})",
       {{"error", "invalid invoke arguments"}}},
      {"deep arguments",
       "(() => { let v = []; for (let i = 0; i < 30000; ++i) v = [v]; "
       "return window.__TAVO__.invoke('ui_runtime_ready', {report: v}); })()",
       nullptr},
      // Straight to the handler, with text that nests 30000 levels and no key.
      {"deep raw text",
       "window.webkit.messageHandlers.tavoInvoke.postMessage('['.repeat(30000) + ']'.repeat(30000))"
       ".catch(e => { throw JSON.parse(e.message).error; })",
       {{"error", "invalid invoke request"}}},
      {"granted call still answers", good, {{"value", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = settle(s, c.call);
    ASSERT_TRUE(outcome) << outcome.error();
    if (c.outcome.is_null())
      EXPECT_TRUE(outcome->contains("error")) << outcome->dump();
    else
      EXPECT_EQ(plain(*outcome), c.outcome);
  }

  // Members reach the saved file in the order the page wrote them.
  auto opened = settle(s, "window.__TAVO__.invoke('open_capability_manager', {tab: 'mcp'})");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(e2e::switch_to_page(s, e2e::kManagerPage));
  auto added = settle(s, "window.__TAVO__.invoke('mcp_add', {input: {serverName: 'ordered', transport: 'stdio', "
                         "command: 'node', env: {ZETA: '1', ALPHA: '2', MID: '3'}}})");
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(added->contains("value")) << added->dump();
  std::string file = e2e::read_text(home.patch_file());
  auto zeta = file.find("ZETA"), alpha = file.find("ALPHA"), mid = file.find("MID");
  ASSERT_NE(mid, std::string::npos) << file;
  EXPECT_TRUE(zeta < alpha && alpha < mid) << file;
}

TEST(PageBridgeE2E, LateAnswerAfterAReloadIsDropped) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  update_testing::TestServer server;
  server.set("/latest.json", {.status = 404, .reason = "Not Found", .body = "none", .hold = true});
  auto options = home.options();
  options.env.emplace_back("TAVO_UPDATE_ENDPOINT", server.url("/latest.json"));
  auto started = e2e::Session::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  ASSERT_TRUE(e2e::wait_for_harness_page(s));

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // A slow command: the release check waits on the server.
    ASSERT_TRUE(s.execute("window.__TAVO__.invoke('update_check', {}).catch(() => {}); return true;"));
    ASSERT_TRUE(e2e::poll_until([&] { return server.hits("/latest.json") == round; }, 10s));
    ASSERT_TRUE(s.execute("window.__beforeReload = true; location.reload(); return true;"));
    auto reloaded = s.wait_for("return document.getElementById('cookie-state') && !window.__beforeReload;", 10s);
    ASSERT_TRUE(reloaded) << reloaded.error();
    // The answer now goes to a page context that no longer exists.
    server.release();
    std::this_thread::sleep_for(1s);
    server.set("/latest.json", {.status = 404, .reason = "Not Found", .body = "none", .hold = true});
    auto alive = settle(s, "window.__TAVO__.invoke('', {})");
    ASSERT_TRUE(alive) << alive.error();
    EXPECT_EQ(plain(*alive), (nlohmann::json{{"error", "Command  not allowed by ACL"}}));
  }
}

// The WebKit web processes the app started.
std::vector<pid_t> web_processes_of(pid_t app) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = e2e::read_text(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == app && comm.starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(PageBridgeE2E, PageComesBackAfterItsWebProcessDied) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record_path = home / "harness-record";
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();
  auto app = e2e::DirectApp::start(**display, e2e::app_binary(), e2e::app_env(home.path(), record_path, stats),
                                   home / "app.log");
  ASSERT_TRUE(app) << app.error();
  auto page_requests = [&] {
    auto r = e2e::HarnessRecord::read(record_path);
    return std::count(r.requests.begin(), r.requests.end(), "/");
  };
  ASSERT_TRUE(e2e::poll_until([&] { return page_requests() == 1; }, 30s)) << (*app)->log_text();
  std::vector<pid_t> web;
  // The hidden windows' processes come after main's first load.
  e2e::poll_until([&] { return (web = web_processes_of((*app)->pid())).size() >= 3; }, 10s);
  ASSERT_FALSE(web.empty());

  for (pid_t pid : web) ::kill(pid, SIGKILL);
  EXPECT_TRUE(e2e::poll_until([&] { return page_requests() == 2; }, 20s))
      << "the harness page was not loaded again\n" << (*app)->log_text();
  EXPECT_TRUE(e2e::process_alive((*app)->pid()));
}

}  // namespace
