#pragma once
// The shell's own page commands: opening its windows and pages, the skill
// folder chooser, and the readiness reports pages send once they are up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace shell {

// The maker's page on X, opened in the default browser.
inline constexpr std::string_view kTavoZedaXUrl = "https://x.com/tavowork";

// The main window page's self-check.
struct UiRuntimeReport {
  uint64_t feature_buttons = 0;
  std::string version_text;
  bool redundant_mark_hidden = false;
};

// The capability manager's load report.
struct CapabilityAdminReport {
  uint64_t mcp_count = 0;
  uint64_t skill_count = 0;
};

// Record readers for the `report` argument; the error is the argument-error
// detail ("missing field `versionText`", "invalid type: ..., expected struct ...").
[[nodiscard]] support::Result<UiRuntimeReport> parse_ui_runtime_report(const support::Json& value);
[[nodiscard]] support::Result<CapabilityAdminReport> parse_capability_admin_report(const support::Json& value);

// tab: as received; only exactly "skills" picks the skills tab.
[[nodiscard]] support::Status open_capability_manager(platform::App& app, std::optional<std::string> tab);
[[nodiscard]] support::Status open_gateway_media(platform::App& app);
// Starts the browser on kTavoZedaXUrl without waiting for it.
[[nodiscard]] support::Status open_tavo_zeda_x(platform::App& app);
// Runs the folder chooser and waits for it; none when the user cancelled.
[[nodiscard]] support::Result<std::optional<std::string>> skill_pick_import_path(platform::App& app);
// Each writes its one line to standard output.
[[nodiscard]] support::Status ui_runtime_ready(platform::App& app, const UiRuntimeReport& report);
[[nodiscard]] support::Status capability_admin_ready(platform::App& app, const CapabilityAdminReport& report);

// The two log lines, without their final line feed.
std::string ui_runtime_log_line(const UiRuntimeReport& report);
std::string capability_admin_log_line(const CapabilityAdminReport& report);

}  // namespace shell
