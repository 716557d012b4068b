#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/result.h"

namespace support {

std::expected<int, int> bind_loopback_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

bool is_passing_accept_error(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one connection
      return true;
    default:
      return false;
  }
}

void run_on_threads(size_t count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& thread : threads) thread.join();
}

void serve_loopback_listener(int listener, size_t at_once, const std::function<void(int socket)>& serve,
                             std::string_view stop_prefix) {
  std::atomic<bool> stopped{false};
  run_on_threads(at_once, [&] {
    while (!stopped.load()) {
      int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket >= 0) {
        // A peer that never reads its answer cannot keep one of the few threads.
        timeval send_timeout{30, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        serve(socket);
        continue;
      }
      int error = errno;
      if (is_passing_accept_error(error)) {
        // A shortage repeats at once: wait for it to ease instead of spinning.
        if (error != EINTR && error != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!stopped.exchange(true)) write_stderr_line(std::string(stop_prefix) + ": " + os_error_text(error));
    }
  });
}

std::expected<uint16_t, int> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(errno);
  return ntohs(addr.sin_port);
}

}  // namespace support
