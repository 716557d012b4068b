#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>

namespace support {

// A blocking TCP listener on 127.0.0.1 with a port the system chooses:
// address reuse on, the longest backlog the system allows (a burst of
// connections waits there for the event loop, not for a resent SYN),
// close-on-exec. A connection is handed to accept() once its first bytes
// came, or about a second after its connect when none came. The error is
// the errno.
[[nodiscard]] std::expected<int, int> bind_loopback_listener();

// Whether an accept error passes: a shortage of descriptors or memory, or a
// connection that ended before it was taken. The loop pauses and accepts again.
[[nodiscard]] bool is_passing_accept_error(int error);

// The port of a bound socket, or the errno.
[[nodiscard]] std::expected<uint16_t, int> local_port(int fd);

}  // namespace support
