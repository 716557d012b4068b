#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "support/threads.h"

namespace support {

// A blocking TCP listener on 127.0.0.1 with a port the system chooses:
// address reuse on, backlog 128, close-on-exec. The error is the errno.
[[nodiscard]] std::expected<int, int> bind_loopback_listener();

// Whether an accept error passes: a shortage of descriptors or memory, or a
// connection that ended before it was taken. The loop pauses and accepts again.
[[nodiscard]] bool is_passing_accept_error(int error);

// Serves a listener with `at_once` threads kept for its whole life, each
// accepting and serving one connection at a time (close-on-exec, sends time
// out after 30 s so a peer that stops reading lets go); the thread idle for
// the shortest time takes the next connection, so its caches are warm (the
// listener is made non-blocking for that). Further connections wait in the
// listen queue, so no flood can make the server hold more. Accept errors
// that pass are waited out; an error that cannot pass (the listener was shut
// down or closed) ends every thread after one line "{stop_prefix}: {error}"
// on standard error.
void serve_loopback_listener(int listener, size_t at_once, const std::function<void(int socket)>& serve,
                             std::string_view stop_prefix);

// The port of a bound socket, or the errno.
[[nodiscard]] std::expected<uint16_t, int> local_port(int fd);

}  // namespace support
