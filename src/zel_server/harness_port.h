#pragma once
#include <cstdint>
#include <optional>

namespace zel_server {

// The port of the harness this process started and found ready; none before.
std::optional<uint16_t> current_harness_port();
void set_current_harness_port(std::optional<uint16_t> port);

}  // namespace zel_server
