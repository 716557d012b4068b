#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace platform {
class App;
}

namespace zel_server {

// The harness program and the arguments that go before its own.
struct HarnessCommand {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
};

// ZEL_BIN; else the runtime shipped beside the executable (announced on
// standard output); else "zel" from PATH. Never fails.
HarnessCommand resolve_harness_command(platform::App& app);

// The full launch of the harness web server on the given port (0: the
// harness chooses): arguments, piped output and the two added variables.
support::ProcessSpec build_harness_launch(platform::App& app, const HarnessCommand& command, uint16_t port);

// The runtime folder named in the not-found message: the resource folder
// joined with "../runtime", or "无法解析资源目录".
std::string runtime_dir_text(platform::App& app);

}  // namespace zel_server
