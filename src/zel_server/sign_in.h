#pragma once
#include <string>
#include <string_view>

#include "zel_server/ready_line.h"

namespace platform {
class App;
}

namespace zel_server {

// Values used when an error text cannot be written as a JSON string.
inline constexpr std::string_view kStartFallback = "\"启动失败\"";
inline constexpr std::string_view kSignInFallback = "\"认证失败\"";

// True when a window with exactly this label exists.
bool lookup_webview_window(platform::App& app, std::string_view label);

// Signs the main window in to the ready harness with its one-time token and
// shows the harness page; a failure goes to the start page.
void open_harness_page(platform::App& app, const ReadyAddress& address);

// Sets window.__zelStartupError in the main window to the error text.
void report_startup_error(platform::App& app, const std::string& error, std::string_view fallback);

}  // namespace zel_server
