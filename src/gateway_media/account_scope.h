#pragma once
// Binds a media operation to the user signed in and the login generation of
// the moment it started, so a result that arrives for another account is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_media {

struct AccountScope {
  std::string user_id;
  uint64_t generation = 0;
};

inline constexpr std::string_view kNotSignedInText = "请先登录 Tavo Rizo";
inline constexpr std::string_view kAccountChangedText = "账号已改变，已停止显示上一账号的媒体任务";

// The user id of the stored session, read from the file on every call.
std::optional<std::string> stored_session_user_id(platform::App& app);

[[nodiscard]] support::Result<AccountScope> require_media_account(platform::App& app);
[[nodiscard]] support::Status ensure_same_account(const AccountScope& scope, platform::App& app);

// SHA-256 of the user id as 64 lower-case hex digits: names the task file
// and starts the session key, so neither carries the id itself.
std::string user_digest(std::string_view user_id);

// "{digest}:{generation}": tells pages which account and sign-in a reply belongs to.
std::string media_session_key(const AccountScope& scope);

}  // namespace gateway_media
