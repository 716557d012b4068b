/*
 * Answers each loopback HTTP connection with one fixed 503 JSON response. accept_connection yields
 * a descriptor, and serve_on_thread hands it to serve_unavailable on a detached thread.
 * serve_unavailable reads the request head under a size cap and a receive timeout, writes
 * unavailable_response and closes the connection. The head is only consumed; nothing in it is
 * inspected.
 */
#include "neighbours/unavailable_server.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "support/json.h"
#include "support/loopback_exchange.h"

namespace neighbours {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kReceiveTimeoutSeconds = 5;

void set_receive_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string unavailable_response() {
  support::Json body = {{"error",
                         {{"code", "service_unavailable"}, {"message", std::string(commands::kNotAvailableText)}}}};
  std::string text = support::dump_json(body);
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      text.size(), text);
}

void serve_unavailable(int connection) {
  // With SO_RCVTIMEO set, a recv that waits 5 s fails, which ends the read loop, so a client that
  // sends nothing holds the thread only briefly.
  set_receive_timeout(connection, kReceiveTimeoutSeconds);
  std::string head;
  char buffer[4096];
  // The loop stops at the blank line that ends the header, once 64 KiB are held, or on EOF, error
  // or timeout; the answer is sent in every case.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeaderBytes) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  (void)support::write_all_to_socket(connection, unavailable_response());
  support::close_loopback_connection(connection);
}

support::Result<int> accept_connection(int socket) {
  for (;;) {
    // SOCK_CLOEXEC keeps the connection from being inherited by programs started with exec.
    int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    return support::fail(support::os_error_text(errno));
  }
}

void serve_on_thread(int connection) {
  try {
    // std::thread throws std::system_error when no thread can start; the connection is then served
    // on the caller's thread, which blocks its accept loop meanwhile.
    std::thread([connection] { serve_unavailable(connection); }).detach();
  } catch (const std::system_error&) {
    serve_unavailable(connection);
  }
}

}  // namespace neighbours
