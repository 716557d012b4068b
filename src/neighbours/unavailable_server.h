#pragma once
// A loopback HTTP server for a service this build does not have: every
// request gets 503 with a small JSON error body, then the connection closes.
#include <string>
#include <string_view>

#include "support/result.h"

namespace neighbours {

// The whole response every request receives.
std::string unavailable_response();

// Reads one request's header block (bounded in size and time), answers it
// and closes the connection.
void serve_unavailable(int connection);

// Accepts one connection; the error text on failure (EINTR is retried).
[[nodiscard]] support::Result<int> accept_connection(int socket);

// Serves the connection on a short-lived thread of its own (inline when no
// thread can be started).
void serve_on_thread(int connection);

}  // namespace neighbours
