#pragma once
// A small HTTP service on loopback for tests: each route answers what the
// test chose, can hold its answers until released, and every request is kept.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/test_http.h"

namespace testing_support {

class FakeHttpService {
 public:
  using Request = TestHttpRequest;
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeHttpService() {
    listener_.start([this](int fd) { handle(fd); });
  }
  ~FakeHttpService() {
    release_all();
    listener_.stop();
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }

  // What "METHOD path" answers from now on (the path without its query).
  void answer(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method + " " + path] = std::move(answer);
  }
  // Answers "METHOD path" from the request itself, as a peer that reads what
  // it is sent would; takes the place of answer() for that route.
  void respond(const std::string& method, const std::string& path, std::function<Answer(const Request&)> responder) {
    std::lock_guard lock(mutex_);
    responders_[method + " " + path] = std::move(responder);
  }
  // Holds the route's answers until release_all().
  void hold(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(method + " " + path);
  }
  // Sends the route's head and its body up to the first blank line (an event
  // stream's first event) at once, and the rest after release_all().
  void hold_after_first_event(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    held_after_first_.insert(method + " " + path);
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
    held_after_first_.clear();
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
      if (path_of(r.target) == path) out.push_back(r);
    return out;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count_locked(path);
  }

 private:
  size_t count_locked(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : requests_) n += path_of(r.target) == path;
    return n;
  }

  static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

  void handle(int fd) {
    auto read = read_test_request(fd);
    if (!read) return;
    Request req = std::move(*read);
    std::string route = req.method + " " + path_of(req.target);
    Answer answer{404, "{}", {}};
    std::function<Answer(const Request&)> responder;
    bool hold_rest = false;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(req);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_.count(route); });
      if (auto it = answers_.find(route); it != answers_.end()) answer = it->second;
      if (auto it = responders_.find(route); it != responders_.end()) responder = it->second;
      hold_rest = held_after_first_.contains(route);
    }
    if (responder) answer = responder(req);
    // JSON unless the answer names its own type.
    bool typed = false;
    for (const auto& header : answer.headers) typed = typed || header.first == "Content-Type";
    std::string head = fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\n", answer.status,
                                   typed ? "" : "Content-Type: application/json\r\n", answer.body.size());
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    send_all(fd, head + "Connection: close\r\n\r\n");
    std::string_view body = answer.body;
    if (hold_rest) {
      size_t first = body.find("\n\n");
      first = first == std::string_view::npos ? body.size() : first + 2;
      send_all(fd, std::string(body.substr(0, first)));
      body.remove_prefix(first);
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !held_after_first_.contains(route); });
    }
    send_all(fd, std::string(body));
    finish_exchange(fd);
  }

  std::map<std::string, Answer> answers_;
  std::map<std::string, std::function<Answer(const Request&)>> responders_;
  std::set<std::string> held_, held_after_first_;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TestHttpListener listener_;
};

}  // namespace testing_support
