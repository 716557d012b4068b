/*
 * Installs the bodies of the two gateway page commands: one returns the status snapshot as JSON,
 * and the other refreshes the wallet and returns it. It then ties the gateway to account changes.
 */
#include "gateway_bridge/gateway_commands.h"

#include "commands/command_registry.h"
#include "gateway_bridge/gateway_status.h"
#include "gateway_bridge/session_exchange.h"
#include "gateway_bridge/wallet_refresh.h"

namespace gateway_bridge {

void register_gateway_commands(commands::CommandRegistry& table) {
  using commands::CommandArgs;
  table.set_body("gateway_status", [](platform::App& app, const CommandArgs&) -> support::Result<support::Json> {
    return to_json(gateway_status_snapshot(app));
  });
  table.set_body("gateway_refresh_wallet",
                 [](platform::App& app, const CommandArgs&) -> support::Result<support::Json> {
                   // A failed refresh becomes the command's error through TRY.
                   return to_json(TRY(refresh_gateway_wallet(app)));
                 });
  connect_gateway_to_account();
}

}  // namespace gateway_bridge
