#include "gateway_bridge/bridge_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "gateway_bridge/bridge_answers.h"
#include "gateway_bridge/chat_relay.h"
#include "support/console.h"
#include "support/loopback_exchange.h"
#include "zel_server/bridge_key.h"

namespace gateway_bridge {
namespace {

constexpr std::string_view kSignInErrors[] = {"登录已失效", "登录状态已更新", "登录状态已失效"};

bool has_bridge_key(const support::LoopbackRequest& request) {
  auto header = request.headers.find("authorization");
  return header != request.headers.end() && header->second == "Bearer " + zel_server::local_bridge_key();
}

[[nodiscard]] support::Status serve_request(int socket, platform::App& app, const std::string& base_path,
                                            const BridgeServices& services) {
  auto request = TRY(support::read_loopback_request(socket, support::kGatewayBridgeLimits));
  if (!has_bridge_key(request)) {
    (void)write_gateway_error(socket, 401, kInvalidLocalAuth, kInvalidLocalAuthText);
    return {};
  }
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

// Pauses after an accept error that will repeat at once (no descriptors or
// memory left), so the loop does not spin while it lasts.
void pause_after(int error) {
  if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

void handle_gateway_connection(int socket, platform::App& app, const std::string& base_path,
                               const BridgeServices& services) {
  // Each relayed event goes out at once.
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (auto served = serve_request(socket, app, base_path, services); !served)
    (void)write_gateway_error(socket, 502, kBridgeError, served.error());
  support::close_loopback_connection(socket);
}

void run_gateway_listener(platform::App& app, int listener, std::string base_path, BridgeServices services) {
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      pause_after(errno);
      continue;
    }
    try {
      std::thread([connection, &app, base_path, services] {
        handle_gateway_connection(connection, app, base_path, services);
      }).detach();
    } catch (const std::system_error& e) {
      support::write_stderr_line(std::string("[gateway] loopback bridge stopped: ") + e.what());
      ::close(connection);
      ::close(listener);
      return;
    }
  }
}

}  // namespace gateway_bridge
