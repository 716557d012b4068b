#pragma once
// A small HTTP service on loopback for tests: each route answers what the
// test chose, can hold its answers until released, and every request is kept.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"

namespace testing_support {

class FakeHttpService {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      return {};
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeHttpService() {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpService() {
    release_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // What "METHOD path" answers from now on (the path without its query).
  void answer(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method + " " + path] = std::move(answer);
  }
  // Holds the route's answers until release_all().
  void hold(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(method + " " + path);
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
    cv_.notify_all();
  }

  bool wait_for_requests(const std::string& path, size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(path) >= n; });
  }
  std::vector<Request> requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_)
      if (r.path() == path) out.push_back(r);
    return out;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count_locked(path);
  }

 private:
  size_t count_locked(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : requests_) n += r.path() == path;
    return n;
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex_);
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

  static Request parse_head(const std::string& head) {
    Request req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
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
    return req;
  }

  void handle(int fd) {
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, buf)) return;
    Request req = parse_head(buf.substr(0, head_end));
    size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length)
      if (!read_more(fd, body)) break;
    req.body = body.substr(0, length);

    std::string route = req.method + " " + req.path();
    Answer answer{404, "{}", {}};
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(req));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_.count(route); });
      if (auto it = answers_.find(route); it != answers_.end()) answer = it->second;
    }
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                   answer.status, answer.body.size());
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    send_all(fd, head + "Connection: close\r\n\r\n");
    send_all(fd, answer.body);
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    while (read_more(fd, rest)) {
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::map<std::string, Answer> answers_;
  std::set<std::string> held_;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace testing_support
