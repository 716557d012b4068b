#pragma once
// The gateway's page commands, and its part in account changes.

namespace commands {
class CommandRegistry;
}

namespace gateway_bridge {

// Installs the bodies of gateway_status and gateway_refresh_wallet, and the
// account's gateway reset and synchronisation.
void register_gateway_commands(commands::CommandRegistry& table);

}  // namespace gateway_bridge
