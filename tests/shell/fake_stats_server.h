#pragma once
// A statistics service on loopback: records every request and answers with a
// chosen status, or holds its answer until the test releases it.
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

class FakeStatsServer {
 public:
  using Request = TestHttpRequest;

  explicit FakeStatsServer(int status = 204) : status_(status) {
    listener_.start([this](int fd) { handle(fd); });
  }
  ~FakeStatsServer() {
    release();
    listener_.stop();
  }

  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/api/v1/events", listener_.port()); }

  void set_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Holds every answer until release().
  void hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hanging_ = false;
    cv_.notify_all();
  }

  // Waits (generously) until n requests have arrived.
  bool wait_for_requests(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  // Waits until n answers have been written.
  bool wait_for_answers(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return answered_ >= n; });
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  void handle(int fd) {
    auto read = read_test_request(fd, [fd](const Request& head) {
      if (strcasecmp(head.header("Expect").c_str(), "100-continue") == 0)
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    });
    if (!read) return;
    Request req = std::move(*read);

    int status;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(req));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hanging_; });
      status = status_;
    }
    send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
    finish_exchange(fd);
    std::lock_guard lock(mutex_);
    ++answered_;
    cv_.notify_all();
  }

  int status_;
  bool hanging_ = false;
  size_t answered_ = 0;
  std::vector<Request> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  TestHttpListener listener_;
};

}  // namespace testing_support
