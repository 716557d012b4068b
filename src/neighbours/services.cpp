/*
 * Runs the accept loops of the start-up listener threads, and a media poller that has nothing to
 * poll. Every accepted connection goes to serve_on_thread, which answers it with the 503 response
 * away from the loop's thread. The gateway loop retries accept failures forever, while the
 * knowledge and vyra loops share run_mcp_listener and stop at the first failure.
 */
#include "neighbours/services.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "neighbours/unavailable_server.h"
#include "platform/api/app.h"

namespace neighbours {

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

// Owns the socket: on the first accept failure it prints the line and closes the socket before
// returning.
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

void run_media_task_poller(platform::App&) {
  // Never returns, as the [[noreturn]] declaration requires.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(8));
}

}  // namespace neighbours
