#pragma once
// The managed state every gateway feature shares. The session slot and the
// bridge base are locked one at a time and only briefly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway_bridge/gateway_clock.h"
#include "gateway_bridge/gateway_records.h"

namespace platform {
class App;
}

namespace gateway_bridge {

class GatewaySessionState {
 public:
  // Held for the whole of one exchange: one exchange runs at a time.
  std::mutex exchange_lock;

  // The current session; empty when signed out, before the first exchange
  // and after a reset.
  std::mutex session_mutex;
  std::optional<GatewaySession> session;

  // Incremented by every commit and every reset; a renewal acts only while it
  // still holds the value of its own commit, and ends at once when it changes.
  std::atomic<uint64_t> revision{0};
  // Set at quit: the pending renewal ends and no new one starts.
  std::atomic<bool> renewals_ended{false};

  // The next revision; wakes the pending renewal, which then ends.
  uint64_t advance_revision() {
    uint64_t next = revision.fetch_add(1) + 1;
    clock()->interrupt();
    return next;
  }

  void set_bridge_base(std::string url) {
    std::lock_guard lock(bridge_mutex_);
    bridge_base_ = std::move(url);
  }
  std::optional<std::string> bridge_base() const {
    std::lock_guard lock(bridge_mutex_);
    return bridge_base_;
  }

  // Measures session expiry and times renewals; tests install their own.
  void set_clock(std::shared_ptr<GatewayClock> clock) {
    std::lock_guard lock(clock_mutex_);
    clock_ = std::move(clock);
  }
  std::shared_ptr<GatewayClock> clock() const {
    std::lock_guard lock(clock_mutex_);
    return clock_;
  }

 private:
  mutable std::mutex bridge_mutex_;
  std::optional<std::string> bridge_base_;
  mutable std::mutex clock_mutex_;
  std::shared_ptr<GatewayClock> clock_ = steady_gateway_clock();
};

// Registers the state (start-up does this before any caller runs).
void register_gateway_session_state(platform::App& app);

// The registered state. Start-up registers it before anything asks, so a
// missing one is a programming fault and throws std::logic_error.
GatewaySessionState& gateway_session_state(platform::App& app);

}  // namespace gateway_bridge
