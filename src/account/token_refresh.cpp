#include "account/token_refresh.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "account/account_hooks.h"
#include "account/account_http.h"
#include "account/account_state.h"
#include "account/account_status.h"
#include "account/device_registration.h"
#include "support/console.h"
#include "support/serde_text.h"
#include "support/strict_json.h"

namespace account {
namespace {

std::string refresh_body(const std::string& refresh_token) {
  support::Json body = support::Json::object();
  body["refreshToken"] = refresh_token;
  return support::dump_json(body);
}

// The session of the signed-in account: the rotated one that could not be
// saved yet, else the file's. The caller holds the commit lock.
std::optional<StoredSession> current_session(platform::App& app, AccountState& state, uint64_t generation) {
  if (state.unsaved_session && state.unsaved_session->generation == generation) return state.unsaved_session->session;
  return load_stored_session(app);
}

// The current session still holds the token this refresh sent.
bool still_current(platform::App& app, AccountState& state, uint64_t generation, const std::string& sent) {
  auto session = current_session(app, state, generation);
  return session && session->refresh_token == sent;
}

// Tries again to save a rotated session the disk refused; a sign-in or
// sign-out since then drops it instead.
void retry_unsaved_session(platform::App& app, AccountState& state) {
  std::lock_guard committing(state.commit_lock);
  if (!state.unsaved_session) return;
  if (state.unsaved_session->generation == state.generation.load() &&
      !save_stored_session(app, state.unsaved_session->session))
    return;
  state.unsaved_session.reset();
}

}  // namespace

support::Result<RefreshResponse> parse_refresh_response(std::string_view text) {
  support::Json doc = TRY(support::parse_json_strict(text));
  const support::Json* object = TRY(support::read_struct(doc, "RefreshResponse"));
  std::optional<std::string> access, refresh;
  std::optional<AccountUser> user;
  for (auto it = object->begin(); it != object->end(); ++it) {
    const auto& key = it.key();
    if (key == "accessToken") TRY(support::take_member(key, it.value(), support::read_string, access));
    if (key == "refreshToken") TRY(support::take_member(key, it.value(), support::read_string, refresh));
    if (key == "user") TRY(support::take_member(key, it.value(), read_account_user, user));
  }
  if (!access) return support::fail(support::missing_field("accessToken"));
  if (!refresh) return support::fail(support::missing_field("refreshToken"));
  if (!user) return support::fail(support::missing_field("user"));
  return RefreshResponse{std::move(*access), std::move(*refresh), std::move(*user)};
}

support::Result<std::string> account_access_token(platform::App& app) {
  retry_unsaved_session(app, account_state(app));
  if (auto token = account_state(app).valid_token(std::chrono::steady_clock::now())) return *token;
  return refresh_account_session(app, false);
}

support::Result<std::string> refresh_account_session(platform::App& app, bool record_launch) {
  AccountState& state = account_state(app);
  std::lock_guard refreshing(state.refresh_lock);
  const uint64_t generation = state.generation.load();
  std::optional<StoredSession> session;
  {
    std::lock_guard committing(state.commit_lock);
    session = current_session(app, state, generation);
  }
  if (!session) return support::fail(std::string(kSignedOutText));
  const std::string sent = session->refresh_token;

  auto response = account_post("/api/desktop-auth/refresh", refresh_body(sent));
  if (!response) return support::fail(fmt::format("刷新登录状态失败: {}", response.error()));

  if (response->status == 401) {
    bool revoked = false;
    {
      std::lock_guard committing(state.commit_lock);
      if (state.generation.load() == generation && still_current(app, state, generation, sent)) {
        state.generation.fetch_add(1);
        state.unsaved_session.reset();
        (void)remove_stored_session(app);
        state.clear_token();
        revoked = true;
      }
    }
    if (revoked) reset_gateway_session(app);
    return support::fail(std::string(kSignInAgainText));
  }
  if (response->status >= 400) return support::fail(fmt::format("刷新登录状态失败: {}", response->status_error()));

  auto parsed = parse_refresh_response(response->body);
  if (!parsed) return support::fail(fmt::format("解析登录状态失败: {}", parsed.error()));

  {
    // Checked and saved under the commit lock: a sign-out either happened
    // before (and this refresh drops its tokens) or waits until they are stored.
    std::lock_guard committing(state.commit_lock);
    if (state.generation.load() != generation || !still_current(app, state, generation, sent))
      return support::fail(std::string(kAccountChangedText));
    // The service has moved on to the new refresh token: when the disk refuses
    // it, it is kept for this run (and saved by a later call) rather than lost,
    // and the used one is never sent again.
    StoredSession rotated{parsed->refresh_token, parsed->user};
    if (auto saved = save_stored_session(app, rotated); !saved) {
      support::write_stderr_line(fmt::format("[account] session kept for this run only: {}", saved.error()));
      state.unsaved_session = AccountState::UnsavedSession{std::move(rotated), generation};
    } else {
      state.unsaved_session.reset();
    }
    state.cache_token(parsed->access_token, std::chrono::steady_clock::now());
  }
  (void)register_device(app, parsed->access_token, record_launch);
  return std::move(parsed->access_token);
}

void refresh_session_at_startup(platform::App& app) {
  if (refresh_account_session(app, true)) spawn_gateway_session_sync(app);
  broadcast_account_changed(app);
}

}  // namespace account
