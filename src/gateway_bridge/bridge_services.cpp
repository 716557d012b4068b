#include "gateway_bridge/bridge_services.h"

namespace gateway_bridge {

BridgeServices default_bridge_services() {
  BridgeServices services;
  // Until the session exchange is wired in, nobody is signed in.
  services.ensure_session = [](platform::App&, bool) -> support::Result<BridgeSession> {
    return support::fail("尚未登录");
  };
  services.refresh_wallet = [](platform::App&) {};
  return services;
}

}  // namespace gateway_bridge
