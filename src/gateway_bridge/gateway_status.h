#pragma once
// What pages see of the gateway session, and the reset after an account change.
#include <optional>
#include <string>

#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

GatewayStatus gateway_status_snapshot(platform::App& app);

// Tells the main window's page; never fails.
void emit_gateway_changed(platform::App& app, std::optional<std::string> error = std::nullopt);

// Drops the session and the provider patch; restarts the harness when a
// patch was removed.
void reset_gateway_session(platform::App& app);

// Deletes the provider patch: whether a file was removed.
[[nodiscard]] support::Result<bool> remove_gateway_patch(platform::App& app);

}  // namespace gateway_bridge
