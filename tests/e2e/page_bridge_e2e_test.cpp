// The page bridge as a hostile or unlucky page meets it: JSON text both ways,
// and answers that come after the page went away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_updates/update_fixtures.h"  // its loopback server only
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;

// Member order of a script's result is the browser's: compare as plain JSON.
using e2e::plain;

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
      // Straight to the handler, with text that nests 30000 levels and no
      // key: the page's scripts cannot even reach it.
      {"deep raw text",
       "window.webkit.messageHandlers.tavoInvoke.postMessage('['.repeat(30000) + ']'.repeat(30000))",
       {{"error", "TypeError: undefined is not an object (evaluating 'window.webkit.messageHandlers')"}}},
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

  auto harness_url = s.current_url();
  ASSERT_TRUE(harness_url) << harness_url.error();
  // The page goes away by a reload, then by navigating to another page, each
  // time while the command still runs. (The page cannot take the window to
  // another site: once the harness page is shown, only the app moves it.)
  const char* leave[] = {"location.reload()", "location.href = '/elsewhere'", "location.reload()",
                         "location.href = '/elsewhere'"};
  int round = 0;
  for (const char* how : leave) {
    ++round;
    SCOPED_TRACE(how);
    ASSERT_TRUE(s.navigate(*harness_url));
    ASSERT_TRUE(e2e::wait_for_harness_page(s));
    // A slow command: the release check waits on the server.
    ASSERT_TRUE(s.execute("window.__TAVO__.invoke('update_check', {}).catch(() => {}); return true;"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.hits("/latest.json") < round && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(server.hits("/latest.json"), round);
    ASSERT_TRUE(s.execute(std::string("window.__beforeLeaving = true; ") + how + "; return true;"));
    auto left = s.wait_for("return document.readyState === 'complete' && !window.__beforeLeaving;", 10s);
    ASSERT_TRUE(left) << left.error();
    // The answer now goes to a page context that no longer exists; the first
    // one also after WebKit let its own script context go (idle for seconds).
    std::this_thread::sleep_for(round == 1 ? 11s : 1s);
    server.release();
    std::this_thread::sleep_for(1s);
    server.hold_again();
    auto alive = settle(s, "window.__TAVO__.invoke('', {})");
    ASSERT_TRUE(alive) << alive.error();
    EXPECT_EQ(plain(*alive), (nlohmann::json{{"error", "Command  not allowed by ACL"}}));
  }
}

}  // namespace
