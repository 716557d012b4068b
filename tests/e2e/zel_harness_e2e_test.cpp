// The real binary starts the harness (the fake one), signs its main window in
// and shows the harness page with the session cookie in place.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e_support.h"
#include "tavo_app_session.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

TEST(HarnessE2E, MainWindowIsSignedInToTheHarnessPage) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  auto record = home / "harness-record";
  uint16_t port = testing_support::free_loopback_port();
  e2e::SessionOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"ZEL_HOME", (home / "zel").string()},
                 {"ZEL_BIN", FAKE_HARNESS_PATH},
                 {"TAVO_ZEL_PREFERRED_PORT", std::to_string(port)},
                 {"TAVO_ZEL_READY_TIMEOUT_MS", "20000"},
                 {"FAKE_HARNESS_RECORD", record.string()},
                 {"FAKE_HARNESS_LIFETIME", "120"}};
  auto session = e2e::Session::start(options);
  ASSERT_TRUE(session) << session.error();

  auto state = (*session)->wait_for(
      "var e = document.getElementById('cookie-state'); return e ? e.textContent : null;",
      std::chrono::seconds(30));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "signed-in");
  // The harness's own address with no token left: the port it was offered,
  // or another if a test beside this one took that first.
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  const auto listening = text.str().find("listening\t");
  ASSERT_NE(listening, std::string::npos) << text.str();
  const auto bound = std::stoi(text.str().substr(listening + 10));
  if (bound != port) std::cerr << "the offered port " << port << " was taken; the harness is on " << bound << "\n";
  auto url = (*session)->current_url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(bound) + "/") << "no token left in the address";

  // The sign-in request carried the token, the page load only the cookie.
  EXPECT_NE(text.str().find("request\t/?token="), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("request\t/\n"), std::string::npos) << text.str();
}

class FakeHarnessPageE2E : public e2e::HarnessPageTest {};

// The fake harness's page reaches the app's own pages the way the harness
// interface does: the media window and the capability manager through page
// commands, the knowledge center framed in the harness's own page.
TEST_F(FakeHarnessPageE2E, LinksTheAppsOwnPages) {
  start_on_harness_page();
  if (HasFatalFailure()) return;
  auto& s = *session_;
  const struct {
    const char* button;
    std::string page;
  } windows[] = {{"open-media", "tavo://localhost/gateway-media/index.html"}, {"open-capabilities", e2e::kManagerPage}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.button);
    ASSERT_TRUE(e2e::wait_for_harness_page(s));
    ASSERT_TRUE(s.execute(std::string("document.getElementById('") + w.button + "').click(); return true;"));
    ASSERT_TRUE(e2e::switch_to_page(s, w.page));
    auto visible = s.wait_for("return document.visibilityState === 'visible';", std::chrono::seconds(10));
    EXPECT_TRUE(visible) << visible.error();
  }
  ASSERT_TRUE(e2e::wait_for_harness_page(s));
  EXPECT_EQ(*s.execute("return document.getElementById('app-pages-error').textContent;"), "");
  ASSERT_TRUE(s.execute("document.getElementById('open-knowledge').click(); return true;"));
  auto framed = s.wait_for(
      "const f = document.getElementById('knowledge-frame');"
      "return !!f && f.src === 'tavo://localhost/knowledge/index.html?embedded=1' &&"
      " (window.knowledgeCommands || []).includes('knowledge_library_list');",
      std::chrono::seconds(20));
  EXPECT_TRUE(framed) << framed.error();
}

}  // namespace
