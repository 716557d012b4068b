#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "zel_server/harness_process.h"

namespace platform {
class App;
}

namespace zel_server {

// Managed state: the harness child of this process.
struct ZelServerState {
  std::mutex mutex;
  // The running harness, recorded by a successful start attempt.
  std::optional<HarnessProcess> child;
  // The harness of the start attempt under way, published as soon as it is
  // spawned so that a quit during the attempt still kills it.
  std::optional<HarnessProcess> starting;
};

// The registered state, or null when setup never registered it.
std::shared_ptr<ZelServerState> zel_server_state(platform::App& app);

// The registered state; registers a fresh one when there is none yet.
std::shared_ptr<ZelServerState> ensure_zel_server_state(platform::App& app);

}  // namespace zel_server
