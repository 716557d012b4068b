#pragma once
// The server side of one HTTP/1.1 exchange for the fake services of tests:
// read a request, write an answer, end the connection so the peer reads it.
#include <strings.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace testing_support {

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
};

inline bool read_more(int fd, std::string& buf) {
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

inline void send_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One request with its Content-Length body; none when the peer left early.
// `on_head` sees the request before its body is read (to answer Expect).
template <typename OnHead>
std::optional<TestHttpRequest> read_test_request(int fd, OnHead on_head) {
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, buf)) return std::nullopt;
  TestHttpRequest req;
  std::string head = buf.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  on_head(req);
  size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
  std::string body = buf.substr(head_end + 4);
  while (body.size() < length)
    if (!read_more(fd, body)) break;
  req.body = body.substr(0, length);
  return req;
}

inline std::optional<TestHttpRequest> read_test_request(int fd) {
  return read_test_request(fd, [](const TestHttpRequest&) {});
}

// Stops sending and waits for the peer to close, so it reads the whole answer.
inline void finish_exchange(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  while (read_more(fd, rest)) {
  }
}

// The listening half of a fake service: accepts on 127.0.0.1 and hands each
// connection to `handle` on a thread of its own (so a held answer never
// blocks the next request), closing it afterwards. A fake calls start() once
// its members exist and stop() in its destructor, before they go.
class TestHttpListener {
 public:
  TestHttpListener() {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
  }
  ~TestHttpListener() { stop(); }
  TestHttpListener(const TestHttpListener&) = delete;
  TestHttpListener& operator=(const TestHttpListener&) = delete;

  uint16_t port() const { return port_; }

  void start(std::function<void(int fd)> handle) {
    thread_ = std::thread([this, handle = std::move(handle)] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR) continue;
          // A test that starves the process of descriptors must not end the listener.
          if (errno == EMFILE || errno == ENFILE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          return;
        }
        ++active_;
        connections_.emplace_back([this, handle, fd] {
          handle(fd);
          ::close(fd);
          --active_;
        });
      }
    });
  }

  // Waits until every accepted connection is handled and closed.
  void wait_idle() const {
    while (active_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Stops accepting and waits for every connection's thread.
  void stop() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    listener_ = -1;
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
    connections_.clear();
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only
  std::atomic<int> active_{0};
};

}  // namespace testing_support
