// The page bridge as the harness page in "main" uses it: granted commands
// reach their handlers, others are refused by the grants or answer that the
// feature is not in this version.
#include <gtest/gtest.h>

#include "app_run.h"
#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::Json;

// {value} or {error}, as the page saw the call settle.
support::Result<Json> invoke(e2e::Session& s, const std::string& command, const Json& args) {
  return s.execute_async(
      "const done = arguments[2];"
      "window.__TAVO__.invoke(arguments[0], arguments[1]).then(v => done({value: v}), e => done({error: e}));",
      Json{command, args});
}

TEST(BridgeE2E, HarnessPageReachesItsCommandsOnly) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  e2e::SessionOptions options;
  options.env = e2e::app_env(home.path(), home / "harness-record", stats);
  auto session = e2e::Session::start(options);
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;
  auto state = s.wait_for("var e = document.getElementById('cookie-state'); return e ? e.textContent : null;", 30s);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(*state, "signed-in");
  auto url = s.current_url();
  ASSERT_TRUE(url && url->starts_with("http://127.0.0.1:")) << (url ? *url : url.error());
  auto main_handle = s.window_handle();
  ASSERT_TRUE(main_handle);
  std::string media_handle;
  auto handles = s.window_handles();
  ASSERT_TRUE(handles) << handles.error();
  for (const auto& h : *handles) {
    ASSERT_TRUE(s.switch_to_window(h));
    auto page = s.execute("return [location.href, document.visibilityState];");
    if (page && (*page)[0] == "tavo://localhost/gateway-media/index.html") {
      media_handle = h;
      EXPECT_EQ((*page)[1], "hidden");
    }
  }
  ASSERT_FALSE(media_handle.empty()) << "no gateway-media window";
  ASSERT_TRUE(s.switch_to_window(*main_handle));

  const Json good_report = {{"featureButtons", 3}, {"versionText", "Tavo Rizo 0.6.3"}, {"redundantMarkHidden", true}};
  const Json bad_report = {{"featureButtons", 2}, {"versionText", "Tavo Rizo 0.6.3"}, {"redundantMarkHidden", true}};
  struct Case {
    std::string command;
    Json args;
    Json outcome;
  };
  const std::vector<Case> cases = {
      {"ui_runtime_ready", {{"report", good_report}}, {{"value", nullptr}}},
      // The handler ran: its own check fails.
      {"ui_runtime_ready", {{"report", bad_report}}, {{"error", "侧栏增强运行时自检失败"}}},
      // Granted to the capability manager only.
      {"mcp_list", Json::object(), {{"error", "Command mcp_list not allowed by ACL"}}},
      // A permission without a grant anywhere.
      {"knowledge_list", Json::object(), {{"error", "Command knowledge_list not allowed by ACL"}}},
      {"open_gateway_media", Json::object(), {{"value", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto outcome = invoke(s, c.command, c.args);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
  }
  // Granted here too, and answered by the gateway module: nobody is signed in.
  auto status = invoke(s, "gateway_status", Json::object());
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->contains("value")) << status->dump();
  EXPECT_EQ((*status)["value"]["signedIn"], false);
  EXPECT_EQ((*status)["value"]["walletLabel"], "登录后可用");

  // open_gateway_media showed its window.
  ASSERT_TRUE(s.switch_to_window(media_handle));
  auto visible = s.wait_for("return document.visibilityState === 'visible';", 10s);
  EXPECT_TRUE(visible) << visible.error();

  // The same command from a local page of main is refused: the harness
  // grant is bound to the harness origin. Main never leaves a harness page it
  // showed, so the local page is the start page of a run without a harness.
  testing_support::TempDir bare_home;
  e2e::SessionOptions bare;
  bare.env = e2e::app_env(bare_home.path(), bare_home / "harness-record", stats);
  for (auto& [name, value] : bare.env)
    if (name == "ZEL_BIN") value = "/nonexistent/zel";
  auto without = e2e::Session::start(bare);
  ASSERT_TRUE(without) << without.error();
  auto& w = **without;
  auto on_start_page = w.wait_for("return location.href === 'tavo://localhost/index.html';", 30s);
  ASSERT_TRUE(on_start_page) << on_start_page.error();
  auto local = invoke(w, "ui_runtime_ready", {{"report", good_report}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, (Json{{"error", "Command ui_runtime_ready not allowed by ACL"}}));
}

}  // namespace
