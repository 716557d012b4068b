#include "shell/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/stats_fixture.h"
#include "telemetry/telemetry.h"

namespace shell {
namespace {

using Kind = platform::MenuItemSpec::Kind;
using testing_support::FakeApp;
using ::testing::ElementsAre;

class MenuTest : public testing_support::StatsFixture {
 protected:
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& c : app_.calls()) out.push_back(c.op + ":" + c.label + (c.detail.empty() ? "" : ":" + c.detail));
    return out;
  }
  std::string marker() const { return file("telemetry-disabled"); }
};

std::string tab_script(const std::string& tab) {
  return "window.dispatchEvent(new CustomEvent('tavo-work-open-tab', { detail: \"" + tab + "\" }))";
}

TEST(AppMenuTest, HoldsExactlyTheTwoSubmenus) {
  FakeApp app;
  auto menu = build_app_menu(app);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 2u);

  const auto& app_menu = (*menu)[0];
  EXPECT_EQ(app_menu.id, "tavo-work-menu");
  EXPECT_EQ(app_menu.title, "Tavo Rizo");
  ASSERT_EQ(app_menu.items.size(), 3u);
  struct Expect {
    Kind kind;
    std::string id, title;
    bool checked;
  };
  const std::vector<Expect> app_items = {
      {Kind::Normal, "open-mcp-admin", "能力管理\u2026", false},
      {Kind::Normal, "check-update", "检查更新\u2026", false},
      {Kind::Check, "telemetry-enabled", "共享匿名使用统计", true},
  };
  for (size_t i = 0; i < app_items.size(); ++i) {
    EXPECT_EQ(app_menu.items[i].kind, app_items[i].kind);
    EXPECT_EQ(app_menu.items[i].id, app_items[i].id);
    EXPECT_EQ(app_menu.items[i].title, app_items[i].title);
    EXPECT_EQ(app_menu.items[i].checked, app_items[i].checked);
    EXPECT_TRUE(app_menu.items[i].enabled);
  }

  const auto& edit = (*menu)[1];
  EXPECT_EQ(edit.id, "tavo-work-edit-menu");
  EXPECT_EQ(edit.title, "编辑");
  std::vector<std::pair<Kind, std::string>> edit_items;
  for (const auto& item : edit.items) edit_items.emplace_back(item.kind, item.title);
  EXPECT_THAT(edit_items, ElementsAre(std::pair{Kind::Undo, std::string("撤销")}, std::pair{Kind::Redo, std::string("重做")},
                                      std::pair{Kind::Separator, std::string()}, std::pair{Kind::Cut, std::string("剪切")},
                                      std::pair{Kind::Copy, std::string("复制")}, std::pair{Kind::Paste, std::string("粘贴")},
                                      std::pair{Kind::SelectAll, std::string("全选")}));
}

TEST_F(MenuTest, CheckUpdateAsksTheMainPage) {
  handle_menu_event(app_, "check-update");
  EXPECT_THAT(ops(), ElementsAre("eval:main:window.__tavoZedaCheckUpdate && window.__tavoZedaCheckUpdate(true)"));

  app_.clear_calls();
  app_.fail_ops_["eval"] = "boom";
  handle_menu_event(app_, "check-update");  // a failed evaluation is ignored
  EXPECT_EQ(app_.calls().size(), 1u);

  app_.clear_calls();
  app_.windows_.erase("main");
  handle_menu_event(app_, "check-update");
  handle_menu_event(app_, "something-else");
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(MenuTest, OpenMcpAdminShowsTheMcpTab) {
  handle_menu_event(app_, "open-mcp-admin");
  EXPECT_THAT(ops(), ElementsAre("show:mcp-admin", "unminimize:mcp-admin", "focus:mcp-admin",
                                 "eval:mcp-admin:" + tab_script("mcp")));
  app_.clear_calls();
  app_.windows_.erase("mcp-admin");
  handle_menu_event(app_, "open-mcp-admin");  // silent
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(MenuTest, ToggleSwitchesStatisticsOffAndOnAgain) {
  // On -> off: the marker appears, the mark clears, nothing is sent.
  handle_menu_event(app_, "telemetry-enabled");
  EXPECT_EQ(slurp(marker()), "disabled\n");
  EXPECT_FALSE(telemetry::is_telemetry_enabled(app_));
  EXPECT_THAT(ops(), ElementsAre("menu-check:tavo-work-menu/telemetry-enabled:false"));
  EXPECT_FALSE(std::filesystem::exists(file("telemetry-install-id")));

  // Off -> on: the marker goes, "app_started" is reported, the mark is set.
  app_.clear_calls();
  put(file("telemetry-pending-update.json"), R"({"fromVersion":"0.6.2","toVersion":"0.6.3"})");
  handle_menu_event(app_, "telemetry-enabled");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_THAT(ops(), ElementsAre("menu-check:tavo-work-menu/telemetry-enabled:true"));
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(server_.wait_for_answers(1));
  // The switch-off click sent nothing: this is the only report.
  ASSERT_EQ(server_.requests().size(), 1u);
  auto body = support::Json::parse(server_.requests()[0].body);
  EXPECT_EQ(support::dump_json(body["events"]), R"([{"name":"app_started","occurredAt":""}])");
  // Not a start-up report: the pending record stays and no marker is written.
  auto batch = telemetry::prepare_startup_report(app_);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.size(), 3u);
}

TEST_F(MenuTest, AFolderAtTheMarkerPathCannotBeSwitchedOn) {
  std::filesystem::create_directories(marker());
  EXPECT_FALSE(telemetry::is_telemetry_enabled(app_));
  handle_menu_event(app_, "telemetry-enabled");
  EXPECT_TRUE(std::filesystem::is_directory(marker()));
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(file("telemetry-install-id")));
}

TEST_F(MenuTest, ToggleWithoutAUsableFolderChangesNothing) {
  app_.data_dir_.reset();
  handle_menu_event(app_, "telemetry-enabled");
  EXPECT_TRUE(app_.calls().empty());

  put(tmp_.path() / "plain-file", "x");
  app_.data_dir_ = tmp_.path() / "plain-file" / "sub";
  handle_menu_event(app_, "telemetry-enabled");
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(MenuTest, SyncSetsTheCheckMark) {
  sync_telemetry_menu_item(app_, true);
  sync_telemetry_menu_item(app_, false);
  EXPECT_THAT(ops(), ElementsAre("menu-check:tavo-work-menu/telemetry-enabled:true",
                                 "menu-check:tavo-work-menu/telemetry-enabled:false"));
}

TEST(CapabilityManagerTest, OnlyExactlySkillsPicksTheSkillsTab) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"skills", "skills"}, {"mcp", "mcp"}, {"", "mcp"}, {"Skills", "mcp"},
      {" skills", "mcp"},   {"skills ", "mcp"}, {"skill", "mcp"}, {"other", "mcp"},
  };
  for (const auto& [tab, shown] : cases) {
    SCOPED_TRACE(tab);
    FakeApp app;
    ASSERT_TRUE(show_capability_manager(app, tab));
    auto evals = app.calls_of("eval");
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_EQ(evals[0].label, "mcp-admin");
    EXPECT_EQ(evals[0].detail, tab_script(shown));
  }
}

TEST(CapabilityManagerTest, FailureTexts) {
  struct Case {
    std::optional<std::string> failing_op;  // none: the window is missing
    std::string error;                      // empty: success
    size_t calls;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "能力管理窗口不存在", 0},
      {"show", "显示能力管理窗口失败: no display", 1},
      {"unminimize", "", 4},
      {"focus", "聚焦能力管理窗口失败: no display", 3},
      {"eval", "切换能力管理标签失败: no display", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_op.value_or("missing"));
    FakeApp app;
    if (c.failing_op)
      app.fail_ops_[*c.failing_op] = "no display";
    else
      app.windows_.erase("mcp-admin");
    auto result = show_capability_manager(app, "skills");
    if (c.error.empty())
      EXPECT_TRUE(result);
    else
      EXPECT_EQ(result ? std::string() : result.error(), c.error);
    EXPECT_EQ(app.calls().size(), c.calls);
  }
}

}  // namespace
}  // namespace shell
