#pragma once
// The stored session "account-session.json": the refresh token and the user,
// kept across restarts. The user is signed in exactly when this file reads
// as a valid session.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace account {

inline constexpr std::string_view kSessionFileName = "account-session.json";

struct AccountUser {
  std::string id;  // keys per-account data
  std::string email;
  std::string name;
  std::optional<std::string> avatar_url;  // "avatarUrl"; absent reads as null

  bool operator==(const AccountUser&) const = default;
};

struct StoredSession {
  std::string refresh_token;  // "refreshToken"
  AccountUser user;

  bool operator==(const StoredSession&) const = default;
};

// {"id","email","name","avatarUrl"} in this order, the avatar null when absent.
support::Json account_user_json(const AccountUser& user);
// The file's compact form: {"refreshToken":..,"user":{..}}.
std::string stored_session_text(const StoredSession& session);

// Strict readers: a missing required member, a wrong type or a repeated
// member fails; unknown members are ignored.
[[nodiscard]] support::Result<AccountUser> read_account_user(const support::Json& value);
[[nodiscard]] support::Result<StoredSession> parse_stored_session(std::string_view text);

// The data folder joined with the file name; creates nothing.
[[nodiscard]] support::Result<std::filesystem::path> account_session_path(platform::App& app);

// None when the path cannot be formed or the file is missing, unreadable or
// invalid. Reports and changes nothing: a damaged file stays where it is.
std::optional<StoredSession> load_stored_session(platform::App& app);
// Reads the file on every call; nothing is cached.
bool has_stored_session(platform::App& app);

// Through "account-session.json.tmp" (mode 0600 from its first byte) and a rename.
[[nodiscard]] support::Status save_stored_session(platform::App& app, const StoredSession& session);
// Succeeds when there is no file; else "退出登录失败: {}".
[[nodiscard]] support::Status remove_stored_session(platform::App& app);

}  // namespace account
