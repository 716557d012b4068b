#include "neighbours/services.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "neighbours/unavailable_server.h"
#include "platform/api/app.h"
#include "zel_server/harness_paths.h"

namespace neighbours {

std::shared_ptr<GatewaySessionState> gateway_session_state(platform::App& app) {
  return app.states().get<GatewaySessionState>();
}

support::Result<bool> remove_gateway_patch(platform::App& app) {
  std::error_code ec;
  bool removed = std::filesystem::remove(zel_server::gateway_patch_path(app), ec);
  if (ec) return support::fail(fmt::format("移除 Tavo Gateway 配置失败: {}", support::os_error_text(ec.value())));
  return removed;
}

void run_gateway_listener(platform::App&, int socket, std::string) {
  for (;;) {
    auto connection = accept_connection(socket);
    if (!connection) {
      // Skipped; the pause keeps a lasting error (no free descriptors) from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    serve_on_thread(*connection);
  }
}

namespace {

void run_mcp_listener(int socket, const char* stopped_line) {
  for (;;) {
    auto connection = accept_connection(socket);
    if (!connection) {
      std::fputs(fmt::format("{}: {}\n", stopped_line, connection.error()).c_str(), stderr);
      ::close(socket);
      return;
    }
    serve_on_thread(*connection);
  }
}

}  // namespace

void run_knowledge_listener(platform::App&, int socket, std::string) {
  run_mcp_listener(socket, "[knowledge] loopback MCP stopped");
}

void run_vyra_listener(platform::App&, int socket, std::string) {
  run_mcp_listener(socket, "[vyra] loopback bridge stopped");
}

}  // namespace neighbours
