#include "gateway_bridge/bridge_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "gateway_bridge/bridge_answers.h"
#include "gateway_bridge/chat_relay.h"
#include "support/loopback_server.h"
#include "support/loopback_exchange.h"
#include "zel_server/bridge_key.h"

namespace gateway_bridge {
namespace {

// Keyed requests served at once before more threads start within the
// connection share: streamed completions hold theirs for long, and the
// short ones beside them are not kept waiting.
constexpr size_t kServingThreads = 96;
constexpr time_t kSendTimeoutSeconds = 15;

constexpr std::string_view kSignInErrors[] = {"登录已失效", "登录状态已更新", "登录状态已失效"};

bool has_bridge_key(const support::LoopbackRequest& request) {
  auto header = request.headers.find("authorization");
  return header != request.headers.end() && header->second == "Bearer " + zel_server::local_bridge_key();
}

bool is_bridge_route(const support::LoopbackRequest& head, const std::string& base_path) {
  return (head.method == "GET" && head.target == base_path + "/models") ||
         (head.method == "POST" && head.target == base_path + "/chat/completions");
}

// The key is public: the path token is what only our callers know, so a
// body is read only once both are shown.
bool bridge_admits(const support::LoopbackRequest& head, const std::string& base_path) {
  return !support::is_from_web_page(head) && has_bridge_key(head) && is_bridge_route(head, base_path);
}

long read_fault_status(std::string_view fault) {
  switch (support::loopback_fault_kind(support::kGatewayBridgeLimits, fault)) {
    case support::LoopbackFault::malformed:
      return 400;
    case support::LoopbackFault::length_required:
      return 411;
    case support::LoopbackFault::expectation_failed:
      return 417;
    case support::LoopbackFault::unreadable:
      break;
  }
  return 502;
}

// What the loop answers itself: a request it could not read, or one whose
// head it refused, with no body read for a caller that may not send one.
std::string bridge_refusal(const support::Result<support::LoopbackRequest>& request) {
  if (!request) return gateway_error_answer(read_fault_status(request.error()), kBridgeError, request.error());
  if (support::is_from_web_page(*request)) return gateway_error_answer(403, kForeignCaller, kForeignCallerText);
  if (!has_bridge_key(*request)) return gateway_error_answer(401, kInvalidLocalAuth, kInvalidLocalAuthText);
  return gateway_error_answer(404, kNotFound, kNotFoundText);
}

[[nodiscard]] support::Status route_bridge_request(int socket, platform::App& app, const std::string& base_path,
                                                   const support::LoopbackRequest& request, const BridgeServices& services) {
  if (request.method == "GET" && request.target == base_path + "/models") {
    auto session = TRY(require_gateway_session(app, socket, false, services));
    if (session) (void)write_gateway_response(socket, 200, "application/json",
                                              gateway_model_list_body(session->models), std::nullopt);
    return {};
  }
  if (request.method == "POST" && request.target == base_path + "/chat/completions")
    return serve_chat_completion(socket, app, request, services);
  (void)write_gateway_error(socket, 404, kNotFound, kNotFoundText);
  return {};
}

}  // namespace

bool is_sign_in_error(std::string_view text) {
  if (text == "尚未登录") return true;
  for (std::string_view part : kSignInErrors)
    if (text.find(part) != std::string_view::npos) return true;
  return false;
}

support::Result<std::optional<BridgeSession>> require_gateway_session(platform::App& app, int socket, bool force,
                                                                      const BridgeServices& services) {
  auto session = services.ensure_session(app, force);
  if (session) return std::optional<BridgeSession>(std::move(*session));
  if (!is_sign_in_error(session.error())) return support::fail(std::move(session.error()));
  (void)write_gateway_error(socket, 401, kLoginExpired, kLoginExpiredText);
  return std::optional<BridgeSession>();
}

void serve_gateway_request(int socket, platform::App& app, const std::string& base_path,
                           const support::LoopbackRequest& request, const BridgeServices& services) {
  // Each relayed event goes out at once.
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A client that stops reading cannot hold a write, and so this thread, for long.
  timeval send_timeout{kSendTimeoutSeconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (auto served = route_bridge_request(socket, app, base_path, request, services); !served)
    (void)write_gateway_error(socket, 502, kBridgeError, served.error());
}

support::LoopbackService gateway_loopback_service(platform::App& app, const std::string& base_path,
                                                  const BridgeServices& services) {
  support::LoopbackService service;
  service.limits = &support::kGatewayBridgeLimits;
  service.admits = [&base_path](const support::LoopbackRequest& head) { return bridge_admits(head, base_path); };
  service.refusal = bridge_refusal;
  service.serve = [&app, &base_path, &services](int socket, support::LoopbackRequest& request) {
    serve_gateway_request(socket, app, base_path, request, services);
  };
  service.serving_threads = kServingThreads;
  service.grows_within_share = true;
  service.stop_prefix = "[gateway] loopback bridge stopped";
  return service;
}

void run_gateway_listener(platform::App& app, int listener, std::string base_path, BridgeServices services) {
  support::serve_loopback_listener(listener, gateway_loopback_service(app, base_path, services));
}

}  // namespace gateway_bridge
