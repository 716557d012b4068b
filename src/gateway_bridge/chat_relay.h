#pragma once
// The chat-completion route: adapt, send upstream with the session token,
// renew the session once on a 401, then map, relay or convert the answer.
#include <chrono>
#include <optional>
#include <string>

#include "gateway_bridge/bridge_services.h"
#include "support/http_client.h"
#include "support/loopback_exchange.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace gateway_bridge {

using Deadline = std::chrono::steady_clock::time_point;

// Answers one chat completion on the socket. An error is for the caller to
// answer with 502; once an answer has started, failures only end it.
[[nodiscard]] support::Status serve_chat_completion(int socket, platform::App& app,
                                                    const support::LoopbackRequest& request,
                                                    const BridgeServices& services);

// Stores the id as the session's last request id (none clears it).
void remember_gateway_request_id(platform::App& app, const std::optional<std::string>& request_id);

}  // namespace gateway_bridge
