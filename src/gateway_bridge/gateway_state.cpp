/*
 * Registers one shared GatewaySessionState with the app and returns it by reference; asking before
 * registration throws std::logic_error rather than returning null.
 */
#include "gateway_bridge/gateway_state.h"

#include <stdexcept>

#include "platform/api/app.h"

namespace gateway_bridge {

void register_gateway_session_state(platform::App& app) {
  app.states().manage<GatewaySessionState>(std::make_shared<GatewaySessionState>());
}

GatewaySessionState& gateway_session_state(platform::App& app) {
  auto state = app.states().get<GatewaySessionState>();
  if (!state) throw std::logic_error("gateway session state is not registered");
  return *state;
}

}  // namespace gateway_bridge
