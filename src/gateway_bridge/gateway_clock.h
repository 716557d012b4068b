#pragma once
// The clock of session expiry and renewal, replaceable so that a renewal's
// timing can be checked without waiting for it.
#include <chrono>
#include <functional>
#include <memory>

namespace gateway_bridge {

class GatewayClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~GatewayClock() = default;
  virtual time_point now() = 0;
  // Blocks until `deadline`; false when the wait was cancelled, and the
  // sleeper then ends without acting.
  virtual bool sleep_until(time_point deadline) = 0;
};

// The monotonic clock; its sleeps are never cancelled.
std::shared_ptr<GatewayClock> steady_gateway_clock();

// Runs `body` on a detached thread that is counted while it runs.
void spawn_gateway_thread(std::function<void()> body);
// Gateway threads still running (tests wait for none).
int gateway_threads_alive();

}  // namespace gateway_bridge
