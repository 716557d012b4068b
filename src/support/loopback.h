#pragma once
#include <cstdint>
#include <expected>
#include <functional>

namespace support {

// A blocking TCP listener on 127.0.0.1 with a port the system chooses:
// address reuse on, backlog 128, close-on-exec. The error is the errno.
[[nodiscard]] std::expected<int, int> bind_loopback_listener();

// Accepts one connection (close-on-exec), repeating interrupted calls; the
// error is the errno.
[[nodiscard]] std::expected<int, int> accept_loopback_connection(int listener);

// Runs `serve` on a short-lived detached thread of its own; false when no
// thread could be started (the caller decides what that ends).
[[nodiscard]] bool serve_on_own_thread(std::function<void()> serve);

// The port of a bound socket, or the errno.
[[nodiscard]] std::expected<uint16_t, int> local_port(int fd);

}  // namespace support
