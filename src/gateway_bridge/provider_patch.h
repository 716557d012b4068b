#pragma once
// The harness provider patch: one model provider whose endpoint is the
// loopback bridge and whose models are the session's chat models.
#include <string>
#include <vector>

#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

std::string gateway_model_label(const GatewayModel& model);

// The patch document's text for a bridge base address and the session's models.
[[nodiscard]] support::Result<std::string> gateway_patch_text(const std::string& bridge_base,
                                                              const std::vector<GatewayModel>& models);

// Writes the patch from the current session when its text changed: whether
// the file changed. Runs inside the exchange lock.
[[nodiscard]] support::Result<bool> write_gateway_patch(platform::App& app);

}  // namespace gateway_bridge
