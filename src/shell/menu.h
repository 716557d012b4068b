#pragma once
#include <string_view>

#include "platform/api/builder.h"

namespace shell {

inline constexpr std::string_view kAppMenuId = "tavo-work-menu";
inline constexpr std::string_view kEditMenuId = "tavo-work-edit-menu";
inline constexpr std::string_view kTelemetryMenuItemId = "telemetry-enabled";

support::Result<platform::MenuSpec> build_app_menu(platform::App& app);
void handle_menu_event(platform::App& app, std::string_view item_id);
void sync_telemetry_menu_item(platform::App& app, bool mark);
// Shows, un-minimises and focuses "mcp-admin" on the tab ("skills" or "mcp").
support::Status show_capability_manager(platform::App& app, std::string_view tab);

}  // namespace shell
