#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>

namespace support {

// A blocking TCP listener on 127.0.0.1 with a port the system chooses:
// address reuse on, backlog 128, close-on-exec. The error is the errno.
[[nodiscard]] std::expected<int, int> bind_loopback_listener();

// Whether an accept error passes: a shortage of descriptors or memory, or a
// connection that ended before it was taken. The loop pauses and accepts again.
[[nodiscard]] bool is_passing_accept_error(int error);

// The port of a bound socket, or the errno.
[[nodiscard]] std::expected<uint16_t, int> local_port(int fd);

}  // namespace support
