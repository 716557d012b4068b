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

}  // namespace neighbours
