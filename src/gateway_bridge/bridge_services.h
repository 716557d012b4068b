#pragma once
// What the bridge needs of the gateway session, as values it can be given:
// start-up passes the real session functions, tests pass their own.
#include <functional>
#include <string>
#include <vector>

#include "gateway_bridge/coalesced_refresh.h"
#include "gateway_bridge/gateway_records.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

// The part of a valid gateway session that one request uses.
struct BridgeSession {
  std::string api_base;
  std::string access_token;
  std::vector<GatewayModel> models;
};

struct BridgeServices {
  // A valid session, exchanged anew when `force`; or one user-facing text.
  std::function<support::Result<BridgeSession>(platform::App&, bool force)> ensure_session;
  // Refreshes the wallet after an answer, through `wallet_refreshes`.
  std::function<void(platform::App&)> refresh_wallet;
  // One wallet refresh at a time for every copy of these services.
  CoalescedRefresh wallet_refreshes;
};

BridgeServices default_bridge_services();

}  // namespace gateway_bridge
