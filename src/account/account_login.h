#pragma once
// Browser sign-in: opens the account service's login page with a loopback
// callback address and a one-time state, and starts the callback server.
#include <cstdint>
#include <string>

#include "support/result.h"

namespace platform {
class App;
}

namespace account {

// Two fresh version-4 UUIDs as hex, joined: 64 lower-case hex digits.
std::string new_login_state();

// "{origin}/login?callback=...&state=..." with both values form-encoded;
// "登录地址无效: {}" when the origin does not make an address.
[[nodiscard]] support::Result<std::string> login_page_url(const std::string& origin, uint16_t port,
                                                          const std::string& state);

// Fails with "登录页面已经打开" while a sign-in is pending, or with the text
// of the step that failed (the pending flag then cleared again). When no
// browser opens the page, the sign-in still goes on: it fails with a text
// that gives the whole address to open by hand, and gives it again to each
// call while that sign-in is pending.
[[nodiscard]] support::Status account_login(platform::App& app);

}  // namespace account
