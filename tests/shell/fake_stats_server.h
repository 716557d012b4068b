#pragma once
// A statistics service on loopback: records every request and answers with a
// chosen status, or holds its answer until the test releases it.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"

namespace testing_support {

class FakeStatsServer {
 public:
  struct Request {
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

  explicit FakeStatsServer(int status = 204) : status_(status) {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStatsServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/api/v1/events", port_); }

  void set_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Holds every answer until release().
  void hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hanging_ = false;
    cv_.notify_all();
  }

  // Waits (generously) until n requests have arrived.
  bool wait_for_requests(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  // Waits until n answers have been written.
  bool wait_for_answers(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return answered_ >= n; });
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // One thread per connection, so a held answer never blocks the next request.
      connections_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }

  static bool read_more(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static void send_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void handle(int fd) {
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, buf)) return;
    Request req;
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
    if (strcasecmp(req.header("Expect").c_str(), "100-continue") == 0) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) break;
    req.body = body.substr(0, length);

    int status;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(req));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hanging_; });
      status = status_;
    }
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
    // Let the client read the answer before the connection goes away.
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    while (read_more(fd, rest)) {
    }
    std::lock_guard lock(mutex_);
    ++answered_;
    cv_.notify_all();
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  int status_;
  bool hanging_ = false;
  size_t answered_ = 0;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only
};

}  // namespace testing_support
