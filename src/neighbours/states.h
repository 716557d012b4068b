#pragma once
// Managed state of the gateway feature. That feature
// is not part of this build: the state holds only what start-up sets.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class App;
}

namespace neighbours {

class GatewaySessionState {
 public:
  // The loopback bridge's base address "http://127.0.0.1:{port}/gateway/{token}/v1".
  void set_bridge_base_url(std::string url) {
    std::lock_guard lock(bridge_mutex_);
    bridge_base_url_ = std::move(url);
  }
  std::optional<std::string> bridge_base_url() const {
    std::lock_guard lock(bridge_mutex_);
    return bridge_base_url_;
  }

 private:
  mutable std::mutex bridge_mutex_;
  std::optional<std::string> bridge_base_url_;
};

// The registered GatewaySessionState; start-up registers it before any caller runs.
std::shared_ptr<GatewaySessionState> gateway_session_state(platform::App& app);

}  // namespace neighbours
