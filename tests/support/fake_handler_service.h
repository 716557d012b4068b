#pragma once
// A small real HTTP service on loopback whose answers a test chooses per
// request, so the product's own HTTP client is exercised. One request per
// connection; every request is recorded.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"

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
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHandlerService() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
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

  static void send_all(int fd, std::string_view text) {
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
    size_t length = std::strtoul(req.header("Content-Length").value_or("0").c_str(), nullptr, 10);
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) break;
    req.body = body.substr(0, length);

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
    std::string_view sent = answer.body;
    if (answer.cut_after) sent = sent.substr(0, *answer.cut_after);
    send_all(fd, sent);
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    while (read_more(fd, rest)) {
    }
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace testing_support
