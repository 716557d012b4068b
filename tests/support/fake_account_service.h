/*
 * Serves each request on its own connection thread, spawned by one accept thread: the handler
 * parses the request head and a Content-Length body, records it under mutex_, then answers and
 * drains the socket. Refresh posts wait on cv_ while holding_ is set and then send
 * refresh_answer_; device posts get device_status_ with an empty body; anything else gets 404
 * "{}". cv_ serves both new-request notifications and release(), so wait_for_requests wakes on
 * either. The destructor releases held refreshes first so their threads can finish, then shuts the
 * listener so accept fails and serve returns, then joins every thread.
 */
#pragma once
// The account service on loopback: token refresh and device registration as
// the real service answers them, so the product's own HTTP client is used.
// The refresh answer is chosen by the test; it can be held until released.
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

class FakeAccountService {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names match case-insensitively and the first match wins; an absent header gives an empty
    // string, which Content-Length parsing reads as 0.
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return {};
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeAccountService() {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    // Started last, after listener_ and port_ are set, since serve reads listener_.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAccountService() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // The answer to POST /api/desktop-auth/refresh.
  void answer_refresh(Answer answer) {
    std::lock_guard lock(mutex_);
    refresh_answer_ = std::move(answer);
  }
  void answer_device(int status) {
    std::lock_guard lock(mutex_);
    device_status_ = status;
  }
  // Holds refresh answers until release().
  void hold_refresh() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    cv_.notify_all();
  }

  bool wait_for_requests(const std::string& target, size_t n,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again on each notify; returns false if fewer than n requests to
    // target arrived within limit.
    return cv_.wait_for(lock, limit, [&] { return count_locked(target) >= n; });
  }
  std::vector<Request> requests(const std::string& target) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_)
      if (r.target == target) out.push_back(r);
    return out;
  }

 private:
  size_t count_locked(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : requests_) n += r.target == target;
    return n;
  }

  void serve() {
    for (;;) {
      // Fails once the destructor shuts down and closes listener_; only EINTR is retried, any
      // other error ends the loop.
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      connections_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }

  static bool read_more(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // False on end of stream or error; callers then stop reading.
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
    // A connection that closes before the blank line ending the head is dropped without being
    // recorded.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, buf)) return;
    Request req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // The text between the first and last space: "POST /api/desktop/device HTTP/1.1" gives
    // "/api/desktop/device".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      // For a line with no colon, find gives npos and npos + 1 wraps to 0, so both name and value
      // are the whole line.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    // A missing or non-numeric Content-Length gives 0, so the body is empty.
    size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) break;
    // Bytes read past the declared length are dropped here.
    req.body = body.substr(0, length);

    Answer answer{404, "{}"};
    {
      std::unique_lock lock(mutex_);
      // Decided before req is moved into requests_.
      bool refresh = req.method == "POST" && req.target == "/api/desktop-auth/refresh";
      bool device = req.method == "POST" && req.target == "/api/desktop/device";
      requests_.push_back(std::move(req));
      cv_.notify_all();
      if (refresh) {
        // The lock is released while waiting, so other connections keep being recorded; the answer
        // is read after the hold ends, so answer_refresh during a hold still takes effect.
        cv_.wait(lock, [&] { return !holding_; });
        answer = refresh_answer_;
      } else if (device) {
        answer = {device_status_, ""};
      }
    }
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             answer.status, answer.body.size(), answer.body));
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    // Reads and discards until the client closes its side; only then does the connection thread
    // close fd.
    while (read_more(fd, rest)) {
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  // Refresh fails with 500 until a test sets an answer; device registration succeeds with 204 by
  // default.
  Answer refresh_answer_{500, "{}"};
  int device_status_ = 204;
  bool holding_ = false;
  std::vector<Request> requests_;
  // Mutable so the const requests() can lock.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace testing_support
