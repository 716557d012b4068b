#pragma once
// A small real HTTP service on loopback whose answers a test chooses per
// request, so the product's own HTTP client is exercised. One request per
// connection; every request is recorded.
#include <strings.h>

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
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n", answer.status,
                             type_line, answer.body.size()));
    send_all(fd, answer.cut_after ? answer.body.substr(0, *answer.cut_after) : answer.body);
    finish_exchange(fd);
  }

  Handler handler_;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  TestHttpListener listener_;  // last: stopped before the members it reads go
};

}  // namespace testing_support
