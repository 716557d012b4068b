/*
 * Builds the status pages see from one read of the session file plus the pending-sign-in flag. It
 * turns that status into JSON, wraps the JSON in a script that raises a window event, and
 * evaluates the script in each listed window that exists.
 */
#include "account/account_status.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "account/account_state.h"
#include "platform/api/app.h"

namespace account {
namespace {

// The order of this list is the order in which windows are notified.
constexpr std::array<std::string_view, 2> kNotifiedWindows = {"main", "gateway-media"};

}  // namespace

support::Json account_status_json(const AccountStatus& status) {
  support::Json out = support::Json::object();
  out["signedIn"] = status.signed_in;
  out["loginPending"] = status.login_pending;
  out["user"] = status.user ? account_user_json(*status.user) : support::Json(nullptr);
  return out;
}

AccountStatus account_status_snapshot(platform::App& app) {
  auto session = load_stored_session(app);
  AccountStatus status;
  // Signed in means the session file was found and parsed; an unreadable or malformed file reads
  // as signed out.
  status.signed_in = session.has_value();
  status.login_pending = account_state(app).login_pending();
  if (session) status.user = std::move(session->user);
  return status;
}

std::string account_changed_script(const AccountStatus& status) {
  return fmt::format("window.dispatchEvent(new CustomEvent('tavo-work-account-changed', {{ detail: {} }}))",
                     support::dump_json(account_status_json(status)));
}

void broadcast_account_changed(platform::App& app) {
  // One snapshot and one script serve every window, so all of them receive the same status.
  std::string script = account_changed_script(account_status_snapshot(app));
  for (auto label : kNotifiedWindows) {
    if (!app.has_window(label)) continue;
    (void)app.eval_script(label, script);
  }
}

}  // namespace account
