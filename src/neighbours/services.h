#pragma once
// The gateway bridge as this build has it: not built yet, so its listener
// serves no data and nothing pretends to succeed.
#include <optional>
#include <string>

#include "support/result.h"

namespace platform {
class App;
}

namespace neighbours {

// The loop body of the bridge's start-up thread: owns `socket`, a listening
// TCP socket, and answers every request with 503 and a JSON error.
[[noreturn]] void run_gateway_listener(platform::App& app, int socket, std::string path);

}  // namespace neighbours
