#pragma once
#include <cstdint>
#include <expected>

namespace support {

// A blocking TCP listener on 127.0.0.1 with a port the system chooses:
// address reuse on, backlog 128, close-on-exec. The error is the errno.
[[nodiscard]] std::expected<int, int> bind_loopback_listener();

// The port of a bound socket, or the errno.
[[nodiscard]] std::expected<uint16_t, int> local_port(int fd);

}  // namespace support
