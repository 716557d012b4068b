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

#include "support/test_http.h"

namespace testing_support {

class FakeChatUpstream {
 public:
  using Request = TestHttpRequest;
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
    listener_.start([this](int fd) { handle(fd); });
  }
  ~FakeChatUpstream() {
    stopping_ = true;
    release();
    listener_.stop();
  }

  uint16_t port() const { return listener_.port(); }
  std::string api_base() const { return fmt::format("http://127.0.0.1:{}/gateway/v1", port()); }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Until every connection it took is answered and closed.
  void wait_idle() const { listener_.wait_idle(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static bool send_text(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void handle(int fd) {
    auto read = read_test_request(fd);
    if (!read) return;
    Request req = std::move(*read);

    if (req.method == "POST" && req.target == "/release") {
      release();
      send_text(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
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
      send_text(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                               reply.status, reply.content_type, id_line, reply.body.size(), reply.body));
    } else {
      send_text(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\n{}Transfer-Encoding: chunked\r\n"
                               "Connection: close\r\n\r\n",
                               reply.status, reply.content_type, id_line));
      for (size_t i = 0; i < reply.events.size(); ++i) {
        if (i + 1 == reply.hold_before) {
          std::unique_lock lock(mutex_);
          cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ || stopping_; });
        }
        const std::string& event = reply.events[i];
        if (!send_text(fd, fmt::format("{:X}\r\n{}\r\n", event.size(), event))) return;
      }
      if (reply.cut_after_events) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      send_text(fd, "0\r\n\r\n");
    }
    finish_exchange(fd);
  }

  Script script_;
  std::atomic<bool> stopping_{false};
  bool released_ = false;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TestHttpListener listener_;  // last: stopped before the members it reads go
};

}  // namespace testing_support
