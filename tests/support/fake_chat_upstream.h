#pragma once
// The gateway's chat endpoint on loopback: each request is answered with the
// reply the test's script picks for it, as a whole body or as an event stream
// sent event by event. A stream can stop before an event until release().
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"

namespace testing_support {

class FakeChatUpstream {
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
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string request_id;           // X-Request-ID; empty: none
    std::string body;                 // a whole body (Content-Length)
    std::vector<std::string> events;  // else sent one by one, chunked
    size_t hold_before = 0;           // 0: never; n: wait for release() before event n (1-based)
    bool cut_after_events = false;    // drop the connection instead of ending the stream
    std::chrono::milliseconds delay{0};  // before the head
  };
  using Script = std::function<Reply(const Request&)>;

  explicit FakeChatUpstream(Script script) : script_(std::move(script)) {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeChatUpstream() {
    stopping_ = true;
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  uint16_t port() const { return port_; }
  std::string api_base() const { return fmt::format("http://127.0.0.1:{}/gateway/v1", port_); }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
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
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool send_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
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
    size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) break;
    req.body = body.substr(0, length);

    if (req.method == "POST" && req.target == "/release") {
      release();
      send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      return;
    }
    Reply reply = script_(req);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    std::this_thread::sleep_for(reply.delay);
    std::string id_line = reply.request_id.empty() ? "" : fmt::format("X-Request-ID: {}\r\n", reply.request_id);
    if (reply.events.empty()) {
      send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                               reply.status, reply.content_type, id_line, reply.body.size(), reply.body));
    } else {
      send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\n{}Transfer-Encoding: chunked\r\n"
                               "Connection: close\r\n\r\n",
                               reply.status, reply.content_type, id_line));
      for (size_t i = 0; i < reply.events.size(); ++i) {
        if (i + 1 == reply.hold_before) {
          std::unique_lock lock(mutex_);
          cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ || stopping_; });
        }
        const std::string& event = reply.events[i];
        if (!send_all(fd, fmt::format("{:X}\r\n{}\r\n", event.size(), event))) return;
      }
      if (reply.cut_after_events) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      send_all(fd, "0\r\n\r\n");
    }
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    while (read_more(fd, rest)) {
    }
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool released_ = false;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace testing_support
