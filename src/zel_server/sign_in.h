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

// The start page's heading for a harness that started but whose page is not
// shown because the page rules could not be put in place (its own heading
// says the local service failed to start).
inline constexpr std::string_view kPageRulesHeading = "页面保护规则未能启用：";

// True when a window with exactly this label exists.
bool lookup_webview_window(platform::App& app, std::string_view label);

// Signs the main window in to the ready harness with its one-time token and
// shows the harness page; a failure goes to the start page.
void open_harness_page(platform::App& app, const ReadyAddress& address);

// Sets window.__zelStartupError in the main window to the error text, and
// window.__zelStartupErrorTitle to the heading the start page shows above it
// when one is given (else the page's own).
void report_startup_error(platform::App& app, const std::string& error, std::string_view fallback,
                          std::string_view heading = {});

}  // namespace zel_server
