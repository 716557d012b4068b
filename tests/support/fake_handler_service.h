#pragma once
// A small real HTTP service on loopback whose answers a test chooses per
// request, so the product's own HTTP client is exercised. One request per
// connection; every request is recorded.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/test_http.h"

namespace testing_support {

class FakeHandlerService {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return std::nullopt;
    }
  };
  struct Answer {
    Answer(int status = 200, std::string body = {}, std::optional<std::string> content_type = "application/json",
           std::optional<size_t> cut_after = std::nullopt)
        : status(status), body(std::move(body)), content_type(std::move(content_type)), cut_after(cut_after) {}
    int status;
    std::string body;
    // Sent as given; without one, no Content-Type line is sent.
    std::optional<std::string> content_type;
    // Stop after this many body bytes and close (a cut answer).
    std::optional<size_t> cut_after;
    // In place of `body`: this many filler bytes, made as they are sent (so
    // a huge answer costs the fake nothing), until the peer stops reading.
    // Without a declared length the answer ends only with the connection.
    uint64_t filler_bytes = 0;
    bool filler_length_declared = true;
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit FakeHandlerService(Handler handler = {}) : handler_(std::move(handler)) {
    listener_.start([this](int fd) { handle(fd); });
  }
  ~FakeHandlerService() { listener_.stop(); }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The body bytes written so far, once `answers` answers were finished
  // (waits up to 60 s for them).
  uint64_t body_bytes_sent(size_t answers) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ >= answers; });
    return body_bytes_sent_;
  }

 private:
  void handle(int fd) {
    auto read = read_test_request(fd);
    if (!read) return;
    Request req{std::move(read->method), std::move(read->target), std::move(read->headers), std::move(read->body)};

    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      handler = handler_;
    }
    Answer answer = handler ? handler(req) : Answer{404, "{}"};
    std::string type_line = answer.content_type ? fmt::format("Content-Type: {}\r\n", *answer.content_type) : "";
    uint64_t length = answer.filler_bytes > 0 ? answer.filler_bytes : answer.body.size();
    std::string length_line = answer.filler_bytes == 0 || answer.filler_length_declared
                                  ? fmt::format("Content-Length: {}\r\n", length)
                                  : "";
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\n{}{}Connection: close\r\n\r\n", answer.status, type_line,
                             length_line));
    uint64_t sent = 0;
    if (answer.filler_bytes > 0) {
      const std::string chunk(65536, ' ');
      while (sent < answer.filler_bytes) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), answer.filler_bytes - sent));
        ssize_t written = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (written <= 0) break;
        sent += static_cast<uint64_t>(written);
      }
    } else {
      std::string body = answer.cut_after ? answer.body.substr(0, *answer.cut_after) : answer.body;
      send_all(fd, body);
      sent = body.size();
    }
    finish_exchange(fd);
    std::lock_guard lock(mutex_);
    body_bytes_sent_ += sent;
    ++answered_;
    cv_.notify_all();
  }

  Handler handler_;
  std::vector<Request> requests_;
  uint64_t body_bytes_sent_ = 0;
  size_t answered_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  TestHttpListener listener_;  // last: stopped before the members it reads go
};

}  // namespace testing_support
