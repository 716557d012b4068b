#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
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

namespace {

// Handles one accept error: true when it passes (after a pause for a
// shortage, which repeats at once), false once the listener is gone, after
// the one stop line.
bool accept_error_passes(int error, std::atomic<bool>& stopped, std::string_view stop_prefix) {
  if (is_passing_accept_error(error)) {
    if (error != EINTR && error != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  }
  if (!stopped.exchange(true)) write_stderr_line(std::string(stop_prefix) + ": " + os_error_text(error));
  return false;
}

void serve_accepted(int socket, const std::function<void(int socket)>& serve) {
  // A peer that never reads its answer cannot keep one of the few threads.
  timeval send_timeout{30, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  serve(socket);
}

}  // namespace

void serve_loopback_listener(int listener, size_t at_once, const std::function<void(int socket)>& serve,
                             std::string_view stop_prefix) {
  std::atomic<bool> stopped{false};
  // Idle threads wait on one epoll instance, which wakes the one that waited
  // last: a lone client is served by the same warm thread each time, not by
  // whichever thread has been idle longest (cold caches, first allocations).
  // One-shot: the woken thread re-arms once it has taken its connection.
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event armed{};
  armed.events = EPOLLIN | EPOLLONESHOT;
  const int flags = ::fcntl(listener, F_GETFL);
  if (poller >= 0 && (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0 ||
                      ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &armed) != 0)) {
    ::close(poller);
    poller = -1;
  }
  if (poller < 0) {
    // No epoll instance to spare: every thread blocks in accept instead.
    if (flags >= 0) ::fcntl(listener, F_SETFL, flags & ~O_NONBLOCK);
    run_on_threads(at_once, [&] {
      while (!stopped.load()) {
        int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) {
          serve_accepted(socket, serve);
          continue;
        }
        (void)accept_error_passes(errno, stopped, stop_prefix);
      }
    });
    return;
  }
  run_on_threads(at_once, [&] {
    auto rearm = [&] {
      epoll_event again = armed;
      ::epoll_ctl(poller, EPOLL_CTL_MOD, listener, &again);
    };
    while (!stopped.load()) {
      epoll_event ready{};
      if (::epoll_wait(poller, &ready, 1, -1) < 0) {
        if (!accept_error_passes(errno, stopped, stop_prefix)) rearm();
        continue;
      }
      int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      int error = errno;
      if (socket >= 0) {
        rearm();  // the next connection may go to another thread meanwhile
        serve_accepted(socket, serve);
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        rearm();  // the connection ended before it was taken
        continue;
      }
      // Once stopped, re-arming wakes the next waiting thread, so that it ends too.
      (void)accept_error_passes(error, stopped, stop_prefix);
      rearm();
    }
  });
  ::close(poller);
}

std::expected<uint16_t, int> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(errno);
  return ntohs(addr.sin_port);
}

}  // namespace support
