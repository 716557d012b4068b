/*
 * Builds the production BridgeServices. ensure_session wraps ensure_gateway_session and moves the
 * base URL, token and models into a BridgeSession. refresh_wallet calls refresh_gateway_wallet and
 * discards its result.
 */
#include "gateway_bridge/bridge_services.h"

#include "gateway_bridge/session_exchange.h"
#include "gateway_bridge/wallet_refresh.h"

namespace gateway_bridge {

BridgeServices default_bridge_services() {
  BridgeServices services;
  services.ensure_session = [](platform::App& app, bool force) -> support::Result<BridgeSession> {
    GatewaySessionCopy session = TRY(ensure_gateway_session(app, force));
    return BridgeSession{std::move(session.api_base), std::move(session.access_token), std::move(session.models)};
  };
  services.refresh_wallet = [](platform::App& app) { (void)refresh_gateway_wallet(app); };
  return services;
}

}  // namespace gateway_bridge
