#pragma once
// The account as pages see it, and the notification that pushes it to them.
#include <optional>
#include <string>

#include "account/stored_session.h"
#include "support/json.h"

namespace platform {
class App;
}

namespace account {

struct AccountStatus {
  bool signed_in = false;     // "signedIn"
  bool login_pending = false;  // "loginPending"
  std::optional<AccountUser> user;
};

// {"signedIn","loginPending","user"}, user null when signed out.
support::Json account_status_json(const AccountStatus& status);

// signedIn and user come from one read of the session file. Never fails.
AccountStatus account_status_snapshot(platform::App& app);

// The script that raises 'tavo-work-account-changed' with the status as detail.
std::string account_changed_script(const AccountStatus& status);

// Notifies "main", then "gateway-media" (hidden or not); a missing window or
// a failed evaluation is skipped silently.
void broadcast_account_changed(platform::App& app);

}  // namespace account
