/*
 * Reads and writes the file that keeps the refresh token and the signed-in user. Parsing is
 * strict: each known key goes through take_member, and required keys are checked after the loop,
 * so a missing one fails with its name. Saving writes an owner-only temporary file and renames it
 * over the real one, so a reader finds either the old file or the new one, whole. Loading turns
 * every failure into no session, and removal treats an absent file as already done.
 */
#include "account/stored_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/api/app.h"
#include "support/files.h"
#include "support/serde_text.h"
#include "support/strict_json.h"

namespace account {
namespace {

// The file holds a credential: owner-only from the first byte.
constexpr mode_t kSessionFileMode = 0600;

// Creates or truncates the file, owner-only before any byte is written (a
// temporary file left behind by an earlier failure may have other bits).
support::Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  // O_NOFOLLOW refuses a symbolic link at the path, and O_TRUNC drops a leftover's content. The
  // mode argument applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kSessionFileMode);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  // fchmod also narrows a leftover file whose bits open left unchanged.
  if (::fchmod(fd, kSessionFileMode) != 0) {
    int e = errno;
    ::close(fd);
    return support::fail(support::os_error_text(e));
  }
  auto written = support::write_all(fd, content);
  // A close error is reported only when the write succeeded; otherwise the write's own error is
  // returned.
  if (::close(fd) != 0 && written) return support::fail(support::os_error_text(errno));
  return written;
}

}  // namespace

support::Json account_user_json(const AccountUser& user) {
  support::Json out = support::Json::object();
  out["id"] = user.id;
  out["email"] = user.email;
  out["name"] = user.name;
  // A missing avatar is written as null rather than left out.
  out["avatarUrl"] = user.avatar_url ? support::Json(*user.avatar_url) : support::Json(nullptr);
  return out;
}

std::string stored_session_text(const StoredSession& session) {
  support::Json out = support::Json::object();
  out["refreshToken"] = session.refresh_token;
  out["user"] = account_user_json(session.user);
  return support::dump_json(out);
}

support::Result<AccountUser> read_account_user(const support::Json& value) {
  const support::Json* object = TRY(support::read_struct(value, "AccountUser"));
  std::optional<std::string> id, email, name;
  // Nested optional: an empty outer value means the key was absent, an empty inner one means it
  // was null. Both end as no avatar.
  std::optional<std::optional<std::string>> avatar;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    if (key == "id") TRY(support::take_member(key, it.value(), support::read_string, id));
    if (key == "email") TRY(support::take_member(key, it.value(), support::read_string, email));
    if (key == "name") TRY(support::take_member(key, it.value(), support::read_string, name));
    if (key == "avatarUrl") TRY(support::take_member(key, it.value(), support::read_optional_string, avatar));
  }
  if (!id) return support::fail(support::missing_field("id"));
  if (!email) return support::fail(support::missing_field("email"));
  if (!name) return support::fail(support::missing_field("name"));
  return AccountUser{std::move(*id), std::move(*email), std::move(*name), avatar ? std::move(*avatar) : std::nullopt};
}

support::Result<StoredSession> parse_stored_session(std::string_view text) {
  support::Json doc = TRY(support::parse_json_strict(text));
  const support::Json* object = TRY(support::read_struct(doc, "StoredSession"));
  std::optional<std::string> refresh;
  std::optional<AccountUser> user;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    if (key == "refreshToken") TRY(support::take_member(key, it.value(), support::read_string, refresh));
    if (key == "user") TRY(support::take_member(key, it.value(), read_account_user, user));
  }
  if (!refresh) return support::fail(support::missing_field("refreshToken"));
  if (!user) return support::fail(support::missing_field("user"));
  return StoredSession{std::move(*refresh), std::move(*user)};
}

support::Result<std::filesystem::path> account_session_path(platform::App& app) {
  auto dir = app.app_data_dir();
  // With no app data directory there is no path, and load then reports no session.
  if (!dir) return support::fail("无法定位账号数据目录: 无法确定应用数据目录");
  return *dir / kSessionFileName;
}

std::optional<StoredSession> load_stored_session(platform::App& app) {
  auto path = account_session_path(app);
  if (!path) return std::nullopt;
  auto text = support::read_file(*path);
  // A missing file, unreadable text and bad content all look the same to callers: signed out.
  if (!text) return std::nullopt;
  auto session = parse_stored_session(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

bool has_stored_session(platform::App& app) { return load_stored_session(app).has_value(); }

support::Status save_stored_session(platform::App& app, const StoredSession& session) {
  auto path = TRY(account_session_path(app));
  auto dir = path.parent_path();
  // A path with no parent directory is refused before anything is written.
  if (dir.empty()) return support::fail("账号数据目录无效");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::fail(fmt::format("创建账号数据目录失败: {}", support::os_error_text(ec.value())));
  auto tmp = path;
  // The temporary file sits beside the target, in the same directory, so the rename below never
  // crosses file systems.
  tmp += ".tmp";
  std::string text = stored_session_text(session);
  // A failed write leaves no copy of the credential behind, half-written or not.
  if (auto written = write_private_file(tmp, text); !written) {
    ::unlink(tmp.c_str());
    return support::fail(fmt::format("保存账号状态失败: {}", written.error()));
  }
  // rename replaces any earlier file in one step; on failure the temporary copy is removed, so no
  // stray credential stays.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return support::fail(fmt::format("提交账号状态失败: {}", support::os_error_text(e)));
  }
  return {};
}

support::Status remove_stored_session(platform::App& app) {
  auto path = TRY(account_session_path(app));
  struct stat st;
  // lstat rather than stat: a link at the path counts as present and is itself unlinked, not its
  // target. A path that cannot be examined counts as already removed.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return support::fail(fmt::format("退出登录失败: {}", support::os_error_text(errno)));
  return {};
}

}  // namespace account
