// The menu bar of the real binary, driven with xdotool on the private display
// the way a user would: a click on the bar, then the arrow keys and Return.
// Its GTK popups are plain X windows named after the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavo_app_session.h"
#include "x_windows.h"

namespace {

using support::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::XWindow;

class MenuE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    if (!e2e::have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    auto s = e2e::Session::start(home_.options());
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
    auto harness = e2e::wait_for_harness_page(*session_);
    ASSERT_TRUE(harness) << harness.error();
    auto main = find_main();
    ASSERT_TRUE(main) << "no visible window titled Tavo Rizo";
    main_ = *main;
  }

  std::string sh(const std::string& script) {
    auto out = e2e::on_display(session_->display(), script);
    EXPECT_TRUE(out) << script;
    return out.value_or("");
  }

  std::vector<XWindow> visible_windows() { return e2e::visible_windows(session_->display()); }

  std::optional<XWindow> find_main() {
    for (const auto& w : visible_windows())
      if (w.name == "Tavo Rizo") return w;
    return std::nullopt;
  }

  // The open menu popups.
  std::vector<XWindow> popups() {
    std::vector<XWindow> out;
    for (const auto& w : visible_windows())
      if (w.name == "tavo-rizo" && w.width > 1 && w.height > 1) out.push_back(w);
    return out;
  }

  // Waits until exactly `count` popups are open; the last list seen.
  std::vector<XWindow> wait_popups(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto open = popups();
      if (open.size() == count || std::chrono::steady_clock::now() > deadline) return open;
      std::this_thread::sleep_for(100ms);
    }
  }

  // A click on the first title of the bar ("Tavo Rizo", at the window's top left).
  XWindow open_app_menu() {
    sh("xdotool mousemove --window " + std::to_string(main_.id) + " 30 12 click 1");
    auto open = wait_popups(1);
    EXPECT_EQ(open.size(), 1u) << "the first submenu did not open";
    return open.empty() ? XWindow{} : open.front();
  }

  // Keys for the open menu, e.g. "Down Down Return".
  void keys(const std::string& names) {
    sh("xdotool key --delay 80 " + names);
    std::this_thread::sleep_for(200ms);
  }

  // Opens a submenu, walks to an item and activates it; the menu closes.
  void choose(bool edit_menu, const std::string& walk) {
    open_app_menu();
    if (edit_menu) keys("Right");
    keys(walk + " Return");
    EXPECT_EQ(wait_popups(0).size(), 0u) << walk;
  }

  Json js(const std::string& script) {
    auto r = session_->execute(script);
    EXPECT_TRUE(r) << r.error() << "\n" << script;
    return r ? *r : Json();
  }

  e2e::TavoHome home_;
  std::unique_ptr<e2e::Session> session_;
  XWindow main_;
};

// The bar holds two submenus: Right from the first opens the second, Right
// again comes back to the first.
TEST_F(MenuE2E, BarHoldsExactlyTwoSubmenus) {
  EXPECT_TRUE(popups().empty());
  XWindow app = open_app_menu();
  EXPECT_EQ(app.x, main_.x) << "the first submenu hangs below the first title";
  EXPECT_GT(app.y, main_.y);

  keys("Right");
  auto second = wait_popups(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GT(second[0].x, app.x) << "the second title sits right of the first";
  EXPECT_NE(second[0].height, app.height) << "seven entries against three";

  keys("Right");
  auto again = wait_popups(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].x, app.x);
  EXPECT_EQ(again[0].height, app.height);

  keys("Escape");
  EXPECT_TRUE(wait_popups(0).empty());
}

// "能力管理…", "检查更新…", then the statistics switch as the last of three.
TEST_F(MenuE2E, AppMenuItemsActInOrder) {
  // Update check: the harness page's hook is called with true.
  ASSERT_TRUE(e2e::switch_to_page(*session_, "http://127.0.0.1:"));
  js("window.__checks = []; window.__tavoZedaCheckUpdate = (...a) => window.__checks.push(a); return true;");
  choose(false, "Down Down");
  auto checked = session_->wait_for("return window.__checks.length && window.__checks;");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (Json{{true}}));

  // Statistics, reached from the bottom (Up) and as the third item (Down x3).
  const fs::path marker = home_.data() / "com.tavowork.mac" / "telemetry-disabled";
  ASSERT_FALSE(fs::exists(marker));
  choose(false, "Up");
  EXPECT_EQ(e2e::read_text(marker), "disabled\n");
  choose(false, "Down Down Down");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(js("return window.__checks.length;"), 1) << "the other items stay quiet";

  // Capability manager: shown, on the MCP tab even when the page was left on skills.
  ASSERT_TRUE(e2e::switch_to_page(*session_, e2e::kManagerPage));
  js("window.dispatchEvent(new CustomEvent('tavo-work-open-tab', {detail: 'skills'})); return true;");
  ASSERT_EQ(js("return [document.visibilityState, document.getElementById('skillsSection').hidden];"),
            (Json{"hidden", false}));
  choose(false, "Down");
  auto shown = session_->wait_for(
      "return document.visibilityState === 'visible' && !document.getElementById('mcpSection').hidden && "
      "document.getElementById('skillsSection').hidden;");
  EXPECT_TRUE(shown) << shown.error();
  bool manager_visible = false;
  for (const auto& w : visible_windows()) manager_visible |= w.name == "能力管理 · Tavo Rizo";
  EXPECT_TRUE(manager_visible);
}

// The edit items act on the focused field of the page: select all, copy,
// paste, cut, undo and redo, counted from the top and from the bottom.
TEST_F(MenuE2E, EditMenuItemsActOnTheFocusedField) {
  ASSERT_TRUE(e2e::switch_to_page(*session_, "http://127.0.0.1:"));
  js("for (const id of ['a', 'b']) { const i = document.createElement('input'); i.id = id; "
     "document.body.appendChild(i); } document.getElementById('a').value = 'hello menu';"
     "document.getElementById('a').focus(); document.getElementById('a').setSelectionRange(0, 0); return true;");
  auto selection = [&](const char* id) {
    return js(std::string("const i = document.getElementById('") + id +
              "'); return [i.value, i.selectionStart, i.selectionEnd];");
  };

  choose(true, "Up");  // 全选, the last entry
  EXPECT_EQ(selection("a"), (Json{"hello menu", 0, 10}));
  js("document.getElementById('a').setSelectionRange(0, 0); return true;");
  choose(true, "Down Down Down Down Down Down");  // 全选 again, the sixth
  EXPECT_EQ(selection("a"), (Json{"hello menu", 0, 10}));

  choose(true, "Down Down Down Down");  // 复制
  js("document.getElementById('b').focus(); return true;");
  choose(true, "Down Down Down Down Down");  // 粘贴
  ASSERT_TRUE(session_->wait_for("return document.getElementById('b').value === 'hello menu';"))
      << selection("b");

  js("document.getElementById('b').select(); return true;");
  choose(true, "Down Down Down");  // 剪切
  EXPECT_EQ(selection("b"), (Json{"", 0, 0}));
  choose(true, "Down");  // 撤销
  EXPECT_EQ(selection("b")[0], "hello menu");
  choose(true, "Down Down");  // 重做
  EXPECT_EQ(selection("b")[0], "");
  EXPECT_EQ(selection("a")[0], "hello menu");
}

}  // namespace
