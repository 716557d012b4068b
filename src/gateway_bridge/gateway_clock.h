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
  // Blocks until `deadline`, or until `cancelled()` holds when the sleeper is
  // woken by interrupt(); false when cancelled, and the sleeper then ends
  // without acting.
  virtual bool sleep_until(time_point deadline, const std::function<bool()>& cancelled) = 0;
  // Wakes every sleeper to check its `cancelled` again. Call it after
  // changing what that reads.
  virtual void interrupt() = 0;
};

// The monotonic clock.
std::shared_ptr<GatewayClock> steady_gateway_clock();

// Runs `body` on a detached thread that is counted while it runs; false
// (and `body` dropped) when no thread can be started.
[[nodiscard]] bool spawn_gateway_thread(std::function<void()> body);
// Gateway threads still running (tests wait for none).
int gateway_threads_alive();

}  // namespace gateway_bridge
