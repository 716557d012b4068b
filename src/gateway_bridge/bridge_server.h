#pragma once
// The loopback OpenAI-compatible bridge: checks the local key, serves the
// session's model list and relays chat completions upstream.
#include <optional>
#include <string>
#include <string_view>

#include "gateway_bridge/bridge_services.h"
#include "support/loopback_server.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

// Serves connections for the rest of the run from one event loop; keyed
// requests go to a bounded number of serving threads. Returns only when the
// listener is shut down.
void run_gateway_listener(platform::App& app, int listener, std::string base_path,
                          BridgeServices services = default_bridge_services());

// The bridge as a loopback service; it refers to its arguments, which must
// outlive the serving.
support::LoopbackService gateway_loopback_service(platform::App& app, const std::string& base_path,
                                                  const BridgeServices& services);

// Serves one keyed request read whole: writes its one answer.
void serve_gateway_request(int socket, platform::App& app, const std::string& base_path,
                           const support::LoopbackRequest& request, const BridgeServices& services);

// Whether a session error means the user must sign in (again).
bool is_sign_in_error(std::string_view text);

// The session; nothing when the 401 sign-in answer was already written; or
// the error text for the caller to answer.
[[nodiscard]] support::Result<std::optional<BridgeSession>> require_gateway_session(
    platform::App& app, int socket, bool force, const BridgeServices& services);

}  // namespace gateway_bridge
