// The harness page used as a person uses it: the app started on its own (no
// WebDriver, whose input never passes the window), real X clicks and keys
// through xdotool. The harness stand-in sends the main window to one of the
// test's pages; pages tell the test what happened by asking for
// /report?<what>, which the stand-in records, on either origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_run.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "x_windows.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RealInputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
  }

  // Starts the app with these pages, sent to `first` once the harness page
  // shows, and waits until that page reported "ready".
  void start(const std::vector<std::pair<std::string, std::string>>& pages, const std::string& first) {
    for (const auto& [name, html] : pages) testing_support::write_text(home_ / "pages" / name, html);
    // The stand-in opener records the addresses it is handed.
    testing_support::write_text(home_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n");
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
    auto display = e2e::VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    auto env = e2e::app_env(home_.path(), record_path(), stats_);
    env.emplace_back("FAKE_HARNESS_PAGES", (home_ / "pages").string());
    env.emplace_back("FAKE_HARNESS_PAGE_SCRIPT", "location.replace('/pages/" + first + "');");
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto app = e2e::DirectApp::start(*display_, e2e::app_binary(), env, home_ / "app.log");
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    ASSERT_TRUE(reported("ready", 60s)) << app_->log_text();
    for (const auto& w : e2e::visible_windows(display_->number()))
      if (w.name == "Tavo Rizo" && w.width > 1) main_ = w;
    ASSERT_GT(main_.id, 0) << "no main window";
    before_ = e2e::window_ids(display_->number());
  }

  fs::path record_path() const { return home_ / "harness-record"; }

  // Whether a page of either origin asked for /report?<what> within the time.
  bool reported(const std::string& what, std::chrono::milliseconds timeout = 15s) {
    return e2e::poll_until(
        [&] {
          std::string record = e2e::read_text(record_path());
          return record.find("request\t/report?" + what + "\n") != std::string::npos;
        },
        timeout);
  }

  // A press of the pointer's first button in the middle of the main window,
  // whose page fills it.
  void click_main() {
    (void)e2e::on_display(display_->number(), "xdotool mousemove --window " + std::to_string(main_.id) + " " +
                                                   std::to_string(main_.width / 2) + " " +
                                                   std::to_string(main_.height / 2) + " click 1");
  }

  // Keys typed into a window (xdotool's names, one press and release each).
  void keys(long window, const std::string& names) {
    (void)e2e::on_display(display_->number(), "xdotool windowfocus --sync " + std::to_string(window) +
                                                   "; xdotool key --delay 100 " + names);
  }

  // The dialog that came up within the time, if one did.
  std::optional<e2e::XWindow> dialog(std::chrono::milliseconds timeout = 10s) {
    std::optional<e2e::XWindow> found;
    e2e::poll_until(
        [&] {
          auto windows = e2e::windows_since(display_->number(), before_);
          if (!windows.empty()) found = windows.front();
          return found.has_value();
        },
        timeout);
    return found;
  }

  // Answers the dialog with the keys and waits until it is gone.
  void answer(const e2e::XWindow& shown, const std::string& names) {
    EXPECT_EQ(shown.name, "Tavo Rizo");  // titled like the page's window
    keys(shown.id, names);
    EXPECT_TRUE(e2e::poll_until(
        [&] {
          auto now = e2e::windows_since(display_->number(), before_);
          return std::none_of(now.begin(), now.end(), [&](const auto& w) { return w.id == shown.id; });
        },
        10s));
  }

  testing_support::TempDir home_;
  e2e::RefusingPort stats_;
  std::unique_ptr<e2e::VirtualDisplay> display_;
  std::unique_ptr<e2e::DirectApp> app_;
  e2e::XWindow main_;
  std::vector<long> before_;
};

// A table of rows, each deleted by a click on the page (which fills the
// window) after a confirmation; in "quick" mode the page then says so.
constexpr const char* kRowsPage = R"HTML(<!doctype html><html><body style="margin:0">
<button id="row" style="position:fixed;left:0;top:0;width:100vw;height:100vh">删除</button>
<script>
var quick = location.search === '?quick';
var n = 0;
document.getElementById('row').onclick = function () {
  ++n;
  var ok = confirm('删除第 ' + n + ' 行？');
  fetch('/report?row-' + n + '-' + ok);
  if (quick && ok) { alert('已删除第 ' + n + ' 行。'); fetch('/report?row-' + n + '-told'); }
};
fetch('/report?ready');
</script></body></html>)HTML";

// Confirmations start on their cancel button: Tab reaches 确定.
constexpr const char* kConfirm = "Tab Return";

TEST_F(RealInputE2E, EveryDialogOfTheHarnessPageIsShownHoweverManyAMinute) {
  start({{"rows.html", kRowsPage}}, "rows.html");
  if (HasFatalFailure()) return;
  for (int row = 1; row <= 8; ++row) {
    click_main();
    auto shown = dialog();
    ASSERT_TRUE(shown) << "row " << row << "\n" << app_->log_text();
    answer(*shown, kConfirm);
    EXPECT_TRUE(reported("row-" + std::to_string(row) + "-true")) << row;
    std::this_thread::sleep_for(2s);
  }
}

TEST_F(RealInputE2E, AQuickUsersConfirmsAndTheAnswersRightAfterAreShown) {
  start({{"rows.html", kRowsPage}}, "rows.html?quick");
  if (HasFatalFailure()) return;
  for (int row = 1; row <= 4; ++row) {
    click_main();
    auto asked = dialog();
    ASSERT_TRUE(asked) << "row " << row;
    answer(*asked, kConfirm);
    auto told = dialog();
    ASSERT_TRUE(told) << "row " << row;
    answer(*told, "Return");
    EXPECT_TRUE(reported("row-" + std::to_string(row) + "-told")) << row;
    std::this_thread::sleep_for(300ms);
  }
  for (int row = 1; row <= 4; ++row) EXPECT_TRUE(reported("row-" + std::to_string(row) + "-true", 1s)) << row;
}

// A page that asks again as soon as it is answered, until the user stops its
// dialogs; loaded again, it may ask again.
constexpr const char* kLoopPage = R"HTML(<!doctype html><html><body style="margin:0">
<button id="go" style="position:fixed;left:0;top:0;width:100vw;height:100vh">go</button>
<script>
var again = sessionStorage.getItem('loaded') === '1';
sessionStorage.setItem('loaded', '1');
document.getElementById('go').onclick = function () {
  if (again) { fetch('/report?after-load-' + confirm('新的页面')); return; }
  var answers = [];
  for (var i = 0; i < 30; ++i) answers.push(confirm('第 ' + i + ' 次'));
  fetch('/report?loop-' + answers.join(',')).then(function () { location.reload(); });
};
fetch('/report?' + (again ? 'loaded-again' : 'ready'));
</script></body></html>)HTML";

TEST_F(RealInputE2E, APageThatAsksWithoutEndIsStoppedByTheUsersChoice) {
  start({{"loop.html", kLoopPage}}, "loop.html");
  if (HasFatalFailure()) return;
  click_main();
  // Shown one after another, the user answering each, until the user ticks
  // the box the dialog offers from the second on (Alt+N).
  for (const char* names : {kConfirm, kConfirm, kConfirm, "alt+n Escape"}) {
    auto shown = dialog();
    ASSERT_TRUE(shown) << names << "\n" << app_->log_text();
    answer(*shown, names);
  }
  std::string rest;
  for (int i = 4; i < 30; ++i) rest += ",false";
  EXPECT_TRUE(reported("loop-true,true,true,false" + rest)) << e2e::read_text(record_path());
  EXPECT_FALSE(dialog(1s)) << "a dialog after the user stopped them";

  // The page loaded again asks the user again.
  ASSERT_TRUE(reported("loaded-again"));
  click_main();
  auto shown = dialog();
  ASSERT_TRUE(shown);
  answer(*shown, kConfirm);
  EXPECT_TRUE(reported("after-load-true"));
}

// A frame of another origin that opens an address at each key pressed in it,
// and reports each key let go with the presses and repeats it saw.
constexpr const char* kKeysPage = R"HTML(<!doctype html><html><body style="margin:0">
<iframe src="{{FOREIGN}}/pages/opener.html" style="position:fixed;left:0;top:0;width:100vw;height:100vh;border:0"></iframe>
<script>fetch('/report?ready');</script></body></html>)HTML";

constexpr const char* kOpenerFrame = R"HTML(<!doctype html><html><body style="margin:0;height:100vh">
<script>
var presses = 0, repeats = 0;
document.addEventListener('keydown', function (e) {
  ++presses;
  if (e.repeat) ++repeats;
  window.open('https://example.com/key?press=' + presses);
});
document.addEventListener('keyup', function (e) {
  fetch('/report?up-' + e.code + '-' + presses + '-' + repeats);
});
</script></body></html>)HTML";

TEST_F(RealInputE2E, AKeyHeldDownInAFrameOpensTheBrowserOnce) {
  start({{"keys.html", kKeysPage}, {"opener.html", kOpenerFrame}}, "keys.html");
  if (HasFatalFailure()) return;
  click_main();  // into the frame
  std::this_thread::sleep_for(500ms);
  // Held past the time WebKit lends a press to what a page does after it.
  (void)e2e::on_display(display_->number(), "xdotool windowfocus --sync " + std::to_string(main_.id) +
                                                 "; xdotool keydown space; sleep 12; xdotool keyup space");
  // The frame saw the key repeat, a press of its own each time.
  std::string record;
  ASSERT_TRUE(e2e::poll_until(
      [&] { return (record = e2e::read_text(record_path())).find("request\t/report?up-Space-") != std::string::npos; },
      15s))
      << record;
  const auto at = record.find("request\t/report?up-Space-") + std::string("request\t/report?up-Space-").size();
  const int presses = std::atoi(record.c_str() + at);
  ASSERT_GT(presses, 50) << "the display repeated no key: " << record.substr(at, 20);
  // A press of another key is an action of its own.
  keys(main_.id, "a");
  EXPECT_TRUE(e2e::poll_until(
      [&] { return e2e::read_text(record_path()).find("request\t/report?up-KeyA-") != std::string::npos; }, 15s));
  std::this_thread::sleep_for(1s);  // anything else would have come by now
  EXPECT_EQ(e2e::read_text(home_ / "opened"), "https://example.com/key?press=1\nhttps://example.com/key?press=" +
                                                  std::to_string(presses + 1) + "\n");
}

}  // namespace
