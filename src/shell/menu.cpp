/*
 * Builds the app's two menus, acts on the items that have ids, and brings up the capability
 * manager window on a tab. The statistics check item is built checked, and
 * sync_telemetry_menu_item sets its mark from outside. toggle_telemetry moves the mark only after
 * the marker file on disk has changed, so the mark follows the file.
 */
#include "shell/menu.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "telemetry/telemetry.h"
#include "support/files.h"
#include "support/json.h"

namespace shell {
namespace {

using Kind = platform::MenuItemSpec::Kind;

platform::MenuItemSpec item(Kind kind, std::string id, std::string title, bool checked = false) {
  return platform::MenuItemSpec{.kind = kind, .id = std::move(id), .title = std::move(title), .checked = checked};
}

// Flips the statistics switch; the state on disk decides the direction.
// Any failure leaves the marker and the check mark as they were.
void toggle_telemetry(platform::App& app) {
  // The state is read before anything changes, and it picks the direction: enabled means the
  // marker is written to turn statistics off, otherwise it is removed to turn them on.
  bool enabled = telemetry::is_telemetry_enabled(app);
  auto dir = telemetry::resolve_app_data_dir(app);
  if (!dir) return;
  std::error_code ec;
  // The data folder may not exist yet. Creating it has to succeed before the marker can be
  // written.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;
  auto marker = *dir / telemetry::kTelemetryDisabledFile;
  if (enabled) {
    if (!support::write_file(marker, "disabled\n", 0600)) return;
    sync_telemetry_menu_item(app, false);
    return;
  }
  // A missing marker is not an error; only a failed unlink of an existing one stops the switch.
  // Turning statistics on also sends an app_started event.
  if (std::filesystem::exists(marker, ec) && ::unlink(marker.c_str()) != 0) return;
  telemetry::track_telemetry_event(app, "app_started", {});
  sync_telemetry_menu_item(app, true);
}

}  // namespace

support::Result<platform::MenuSpec> build_app_menu(platform::App&) {
  platform::MenuSpec menu;
  menu.push_back(platform::SubmenuSpec{
      .id = std::string(kAppMenuId),
      .title = "Tavo Rizo",
      .items = {item(Kind::Normal, "open-mcp-admin", "能力管理…"),
                item(Kind::Normal, "check-update", "检查更新…"),
                item(Kind::Check, std::string(kTelemetryMenuItemId), "共享匿名使用统计", true)},
  });
  // Edit items have empty ids and are told apart by their kind alone.
  menu.push_back(platform::SubmenuSpec{
      .id = std::string(kEditMenuId),
      .title = "编辑",
      .items = {item(Kind::Undo, "", "撤销"), item(Kind::Redo, "", "重做"), item(Kind::Separator, "", ""),
                item(Kind::Cut, "", "剪切"), item(Kind::Copy, "", "复制"), item(Kind::Paste, "", "粘贴"),
                item(Kind::SelectAll, "", "全选")},
  });
  return menu;
}

void handle_menu_event(platform::App& app, std::string_view item_id) {
  if (item_id == "check-update") {
    // The update check runs in the main page's script, only when that window exists and the page
    // defines the hook. Its result is ignored.
    if (app.has_window("main"))
      (void)app.eval_script("main", "window.__tavoZedaCheckUpdate && window.__tavoZedaCheckUpdate(true)");
  } else if (item_id == "open-mcp-admin") {
    (void)show_capability_manager(app, "mcp");
  } else if (item_id == kTelemetryMenuItemId) {
    toggle_telemetry(app);
  }
}

void sync_telemetry_menu_item(platform::App& app, bool mark) {
  app.set_menu_check(kAppMenuId, kTelemetryMenuItemId, mark);
}

support::Status show_capability_manager(platform::App& app, std::string_view tab) {
  // Any tab other than "skills" falls back to "mcp", so "foo" opens the mcp tab.
  std::string chosen = tab == "skills" ? "skills" : "mcp";
  constexpr std::string_view kLabel = "mcp-admin";
  if (!app.has_window(kLabel)) return support::fail("能力管理窗口不存在");
  // The steps run in order: show, unminimise, focus, then the tab event. A failed unminimise is
  // ignored; any other failure stops here with its own message.
  if (auto shown = app.show_window(kLabel); !shown)
    return support::fail(fmt::format("显示能力管理窗口失败: {}", shown.error()));
  (void)app.unminimize_window(kLabel);
  if (auto focused = app.focus_window(kLabel); !focused)
    return support::fail(fmt::format("聚焦能力管理窗口失败: {}", focused.error()));
  // The doubled braces are fmt escapes for literal braces. The tab goes in as a JS string literal,
  // giving an event whose detail is the string "mcp" or "skills".
  auto script = fmt::format("window.dispatchEvent(new CustomEvent('tavo-work-open-tab', {{ detail: {} }}))",
                            support::js_string_literal(chosen));
  if (auto evaluated = app.eval_script(kLabel, std::move(script)); !evaluated)
    return support::fail(fmt::format("切换能力管理标签失败: {}", evaluated.error()));
  return {};
}

}  // namespace shell
