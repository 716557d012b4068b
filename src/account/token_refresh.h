#pragma once
// The account access token: the cached one while it is younger than 240 s,
// else a fresh one from exchanging the stored refresh token.
#include <string>
#include <string_view>

#include "account/stored_session.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace account {

// The failure texts every caller of account_access_token compares literally.
inline constexpr std::string_view kSignedOutText = "尚未登录";
inline constexpr std::string_view kSignInAgainText = "登录状态已失效，请重新登录";
inline constexpr std::string_view kAccountChangedText = "登录状态已更新，请重试";

struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
  AccountUser user;
};

[[nodiscard]] support::Result<RefreshResponse> parse_refresh_response(std::string_view text);

// The only way other features obtain the account access token.
[[nodiscard]] support::Result<std::string> account_access_token(platform::App& app);

// One refresh under the refresh lock: rotates the stored refresh token,
// caches the new access token and registers the device. A 401 signs the
// user out only while the refused token is still the stored one.
[[nodiscard]] support::Result<std::string> refresh_account_session(platform::App& app, bool record_launch);

// The start-up refresh thread's body: refresh (recording the launch), start
// the gateway synchronisation when it worked, then notify the pages.
void refresh_session_at_startup(platform::App& app);

}  // namespace account
