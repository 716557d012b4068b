#pragma once
// The wallet of the gateway session, refreshed on demand and after every
// answer the bridge relayed.
#include <chrono>

#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

inline constexpr std::chrono::seconds kWalletTimeout{12};
inline constexpr const char* kWalletPath = "/gateway/v1/wallet";

// Fetches the wallet of the session's project with the account token and
// stores it while the session still bills that project; the fresh status.
[[nodiscard]] support::Result<GatewayStatus> refresh_gateway_wallet(platform::App& app);

}  // namespace gateway_bridge
