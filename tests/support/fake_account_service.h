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
#include "support/test_http.h"

namespace testing_support {

class FakeAccountService {
 public:
  using Request = TestHttpRequest;
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeAccountService() {
    listener_.start([this](int fd) { handle(fd); });
  }
  ~FakeAccountService() {
    release();
    listener_.stop();
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }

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

  void handle(int fd) {
    auto read = read_test_request(fd);
    if (!read) return;
    Request req = std::move(*read);

    Answer answer{404, "{}"};
    {
      std::unique_lock lock(mutex_);
      bool refresh = req.method == "POST" && req.target == "/api/desktop-auth/refresh";
      bool device = req.method == "POST" && req.target == "/api/desktop/device";
      requests_.push_back(std::move(req));
      cv_.notify_all();
      if (refresh) {
        cv_.wait(lock, [&] { return !holding_; });
        answer = refresh_answer_;
      } else if (device) {
        answer = {device_status_, ""};
      }
    }
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             answer.status, answer.body.size(), answer.body));
    finish_exchange(fd);
  }

  Answer refresh_answer_{500, "{}"};
  int device_status_ = 204;
  bool holding_ = false;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TestHttpListener listener_;
};

}  // namespace testing_support
