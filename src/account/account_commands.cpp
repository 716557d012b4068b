/*
 * Implements the account commands and installs them as bodies in the command registry. Sign-out
 * changes the shared AccountState under its commit lock, then calls the account hooks and tells
 * the pages.
 */
#include "account/account_commands.h"

#include <mutex>

#include <fmt/format.h>

#include "account/account_hooks.h"
#include "account/account_login.h"
#include "account/account_state.h"
#include "account/stored_session.h"
#include "commands/command_registry.h"
#include "config/services.h"
#include "support/open_in_browser.h"

namespace account {
namespace {

// Commands with no result answer JSON null on success; a failure passes its error text through
// unchanged.
support::Result<support::Json> null_on_success(support::Status status) {
  if (!status) return std::unexpected(status.error());
  return support::Json(nullptr);
}

}  // namespace

AccountStatus account_status(platform::App& app) { return account_status_snapshot(app); }

support::Status account_logout(platform::App& app) {
  AccountState& state = account_state(app);
  {
    // All four steps run under commit_lock. Bumping the generation and zeroing the login ticket
    // let a sign-in or callback that captured the older values tell that it is outdated.
    std::lock_guard committing(state.commit_lock);
    state.generation.fetch_add(1);
    state.login_ticket.store(0);
    state.clear_token();
    // On a removal error, TRY returns while the lock is held, after the token is cleared; the
    // hooks and broadcast below are then skipped.
    TRY(remove_stored_session(app));
  }
  // The hooks run only after the lock is released, so a hook that takes account state is not
  // inside the commit section.
  reset_gateway_session(app);
  clear_media_wallet_cache(app);
  broadcast_account_changed(app);
  return {};
}

support::Status account_open_console(platform::App&) {
  auto opened = support::open_in_browser(config::account_service_origin() + "/console");
  if (!opened) return support::fail(fmt::format("打开个人中心失败: {}", opened.error()));
  return {};
}

void register_account_commands(commands::CommandRegistry& table) {
  using commands::CommandArgs;
  table.set_body("account_status", [](platform::App& app, const CommandArgs&) -> support::Result<support::Json> {
    return account_status_json(account_status(app));
  });
  table.set_body("account_login",
                 [](platform::App& app, const CommandArgs&) { return null_on_success(account_login(app)); });
  table.set_body("account_logout",
                 [](platform::App& app, const CommandArgs&) { return null_on_success(account_logout(app)); });
  table.set_body("account_open_console",
                 [](platform::App& app, const CommandArgs&) { return null_on_success(account_open_console(app)); });
}

}  // namespace account
