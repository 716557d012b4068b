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
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(req);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_.count(route); });
      if (auto it = answers_.find(route); it != answers_.end()) answer = it->second;
      if (auto it = responders_.find(route); it != responders_.end()) responder = it->second;
    }
    if (responder) answer = responder(req);
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                   answer.status, answer.body.size());
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    send_all(fd, head + "Connection: close\r\n\r\n");
    send_all(fd, answer.body);
    finish_exchange(fd);
  }

  std::map<std::string, Answer> answers_;
  std::map<std::string, std::function<Answer(const Request&)>> responders_;
  std::set<std::string> held_;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TestHttpListener listener_;
};

}  // namespace testing_support
