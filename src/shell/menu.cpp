#include "shell/menu.h"

namespace shell {

support::Result<platform::MenuSpec> build_app_menu(platform::App&) { return platform::MenuSpec{}; }
void handle_menu_event(platform::App&, std::string_view) {}
void sync_telemetry_menu_item(platform::App&, bool) {}
support::Status show_capability_manager(platform::App&, std::string_view) { return support::fail("能力管理窗口不存在"); }

}  // namespace shell
