/*
 * Implements the shell's own page commands: reading the two readiness reports pages send, opening
 * the capability manager, the media window and the maker's page, and running a folder chooser for
 * skill imports. Each report is parsed from JSON into a plain struct and logged as one line on
 * standard output; only the main window's report is then checked against fixed expectations.
 */
#include "shell/shell_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/api/app.h"
#include "shell/menu.h"
#include "support/console.h"
#include "support/files.h"
#include "support/open_in_browser.h"
#include "support/process.h"
#include "support/serde_text.h"

namespace shell {
namespace {

// Matched as a substring of the reported version text, so "v0.6.3 beta" passes while "0.6.2" does
// not.
constexpr std::string_view kAppVersionText = "0.6.3";
// The main window's self-check fails unless exactly this many feature buttons are reported.
constexpr uint64_t kExpectedFeatureButtons = 3;
constexpr std::string_view kMediaWindow = "gateway-media";
constexpr const char* kChooserTitle = "选择包含 SKILL.md 的文件夹";

// Keeps a page-supplied text on one log line.
std::string escape_line_breaks(std::string_view text) {
  // Only line feeds and carriage returns are escaped, each as a backslash and a letter, so "a\nb"
  // becomes the four characters a, backslash, n, b; other control characters pass through.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  return out;
}

// A chooser ended by a signal matches no code, so it falls through to the failure path.
bool exited_with(int wait_status, int code) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

}  // namespace

support::Result<UiRuntimeReport> parse_ui_runtime_report(const support::Json& value) {
  // A value that is not an object ends here with the read_struct error; a member of the wrong type
  // ends at its TRY below.
  const support::Json* object = TRY(support::read_struct(value, "UiRuntimeReport"));
  std::optional<uint64_t> buttons;
  std::optional<std::string> version;
  std::optional<bool> hidden;
  // Members in document order; unknown ones are skipped.
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "featureButtons") TRY(support::take_member(it.key(), it.value(), support::read_u64, buttons));
    if (it.key() == "versionText") TRY(support::take_member(it.key(), it.value(), support::read_string, version));
    if (it.key() == "redundantMarkHidden") TRY(support::take_member(it.key(), it.value(), support::read_bool, hidden));
  }
  // Missing fields are reported in this fixed order, so {"versionText":"x"} yields the
  // featureButtons error.
  if (!buttons) return support::fail(support::missing_field("featureButtons"));
  if (!version) return support::fail(support::missing_field("versionText"));
  if (!hidden) return support::fail(support::missing_field("redundantMarkHidden"));
  return UiRuntimeReport{*buttons, std::move(*version), *hidden};
}

support::Result<CapabilityAdminReport> parse_capability_admin_report(const support::Json& value) {
  const support::Json* object = TRY(support::read_struct(value, "CapabilityAdminReport"));
  std::optional<uint64_t> mcp;
  std::optional<uint64_t> skills;
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (it.key() == "mcpCount") TRY(support::take_member(it.key(), it.value(), support::read_u64, mcp));
    if (it.key() == "skillCount") TRY(support::take_member(it.key(), it.value(), support::read_u64, skills));
  }
  if (!mcp) return support::fail(support::missing_field("mcpCount"));
  if (!skills) return support::fail(support::missing_field("skillCount"));
  return CapabilityAdminReport{*mcp, *skills};
}

support::Status open_capability_manager(platform::App& app, std::optional<std::string> tab) {
  // With no tab given the manager opens on "mcp"; any given string is passed on unchanged.
  return show_capability_manager(app, tab.value_or("mcp"));
}

support::Status open_gateway_media(platform::App& app) {
  // Each step runs only if the one before it succeeded; unminimizing may fail without failing the
  // command, but showing or focusing may not.
  if (!app.has_window(kMediaWindow)) return support::fail("Gateway 创作窗口不可用");
  if (!app.show_window(kMediaWindow)) return support::fail("无法显示 Gateway 创作");
  (void)app.unminimize_window(kMediaWindow);
  if (!app.focus_window(kMediaWindow)) return support::fail("无法聚焦 Gateway 创作");
  return {};
}

support::Status open_tavo_zeda_x(platform::App&) {
  // Not awaited, but reaped so it leaves no zombie behind.
  if (auto opened = support::open_in_browser(std::string(kTavoZedaXUrl)); !opened)
    return support::fail(fmt::format("打开 X 联系页面失败: {}", opened.error()));
  return {};
}

support::Result<std::optional<std::string>> skill_pick_import_path(platform::App&) {
  // zenity prints the chosen folder on standard output; the exit status and standard error decide
  // every other outcome.
  auto run = support::run_and_capture("zenity", {"--file-selection", "--directory", "--title", kChooserTitle});
  if (!run) return support::fail(fmt::format("无法打开文件夹选择器: {}", support::os_error_text(run.error())));
  if (exited_with(run->wait_status, 0)) {
    std::string out = support::utf8_lossy(run->out);
    std::string_view path = support::trim_unicode(out);
    // An exit of 0 with only whitespace printed counts as a cancel rather than an error.
    if (path.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(path));
  }
  std::string err = support::utf8_lossy(run->err);
  // Either of these texts on standard error counts as a cancel, whatever the exit status.
  if (err.find("-128") != std::string::npos || err.find("User canceled") != std::string::npos)
    return std::optional<std::string>{};
  // The chooser says "cancelled" with status 1 and no path; GTK writes its
  // warnings to standard error even then, so only a chooser that never came
  // up for want of a display counts as a failure.
  if (exited_with(run->wait_status, 1) && support::trim_unicode(run->out).empty() &&
      err.find("cannot open display") == std::string::npos)
    return std::optional<std::string>{};
  // Anything else, including a display that could not be opened, is reported with the chooser's
  // trimmed standard error.
  return support::fail(fmt::format("选择文件夹失败: {}", support::trim_unicode(err)));
}

std::string ui_runtime_log_line(const UiRuntimeReport& report) {
  return fmt::format("[ui] sidebar ready: features={}, version={}, duplicate-mark-hidden={}", report.feature_buttons,
                     escape_line_breaks(report.version_text), report.redundant_mark_hidden ? "true" : "false");
}

std::string capability_admin_log_line(const CapabilityAdminReport& report) {
  return fmt::format("[admin] capability manager ready: mcp={}, skills={}", report.mcp_count, report.skill_count);
}

support::Status ui_runtime_ready(platform::App&, const UiRuntimeReport& report) {
  // The line is printed before the check, so a failed self-check still leaves its figures in the
  // log.
  support::print_stdout_line(ui_runtime_log_line(report));
  bool passed = report.feature_buttons == kExpectedFeatureButtons &&
                report.version_text.find(kAppVersionText) != std::string::npos && report.redundant_mark_hidden;
  if (!passed) return support::fail("侧栏增强运行时自检失败");
  return {};
}

support::Status capability_admin_ready(platform::App&, const CapabilityAdminReport& report) {
  // This load report is only logged and never fails the command.
  support::print_stdout_line(capability_admin_log_line(report));
  return {};
}

}  // namespace shell
