#include "zel_server/harness_port.h"

#include <atomic>

namespace zel_server {
namespace {
// 0 stands for none: the harness never listens on port 0.
std::atomic<uint32_t> port{0};
}  // namespace

std::optional<uint16_t> current_harness_port() {
  uint32_t p = port.load(std::memory_order_acquire);
  if (p == 0) return std::nullopt;
  return static_cast<uint16_t>(p);
}

void set_current_harness_port(std::optional<uint16_t> p) { port.store(p.value_or(0), std::memory_order_release); }

}  // namespace zel_server
