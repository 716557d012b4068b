/*
 * Serves canned HTTP answers on a loopback port. A background thread accepts each connection and
 * starts a thread for it. That thread reads one request, records it, may block while a hold
 * applies to it, then writes the answer registered for its method and query-free path. One mutex
 * guards the answer table, the hold flag and key, and the request log. The condition variable
 * wakes both test threads in wait_for and handlers blocked by a hold.
 */
#pragma once
// The gateway's media endpoints on loopback: each "METHOD path" answers what
// the test set, requests are recorded, and answers can be held until released.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback.h"
#include "support/loopback_exchange.h"

namespace media_testing {

class FakeGateway {
 public:
  // The defaults are status 200, body "{}" and no extra headers, so an answer sets only the fields
  // it changes.
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeGateway() {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    // The serving thread starts only after listener_ and port_ are set, since serve() reads
    // listener_.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    // Holds are released first: a handler still blocked on the hold would never return, and
    // joining it below would wait forever.
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Shutting the listener down makes accept4 fail, so serve() returns. Its thread is joined
    // before connections_ is walked because only that thread appends to the vector, without the
    // lock.
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void answer(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later answer for the same key replaces the earlier one. Handlers look the answer up only
    // after any hold, so a held request gets whatever is set when it is released.
    answers_[method + " " + path] = std::move(answer);
  }
  // Holds the answers to "METHOD path" (every request when empty) until release().
  void hold(std::string key = "") {
    std::lock_guard lock(mutex_);
    holding_ = true;
    // A second call replaces the held key rather than adding another.
    held_key_ = std::move(key);
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Wakes handlers blocked by the hold; wait_for callers recheck their count and go back to
    // waiting if it is short.
    cv_.notify_all();
  }
  bool wait_for(const std::string& path, size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // Counts requests of any method with this query-free path, and returns false if fewer than n
    // arrive within the limit. Handlers notify after recording but before any hold, so a held
    // request can still be waited for.
    return cv_.wait_for(lock, limit, [&] { return count_locked(path) >= n; });
  }
  // Requests whose path (query excluded) is `path`.
  std::vector<support::LoopbackRequest> requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<support::LoopbackRequest> out;
    for (const auto& r : requests_)
      if (path_of(r.target) == path) out.push_back(r);
    return out;
  }

 private:
  // With no '?', find gives npos and substr keeps the whole target.
  static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
  size_t count_locked(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : requests_) n += path_of(r.target) == path;
    return n;
  }

  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Only an interrupted accept is retried; any other failure, such as after the destructor's
        // shutdown, ends the loop.
        if (errno == EINTR) continue;
        return;
      }
      connections_.emplace_back([this, fd] { handle(fd); });
    }
  }

  void handle(int fd) {
    auto request = support::read_loopback_request(fd, support::kGatewayBridgeLimits);
    // A request that cannot be read within the bridge limits is neither recorded nor answered; the
    // connection is just closed.
    if (!request) {
      ::close(fd);
      return;
    }
    // Sent when no answer is registered for the key.
    Answer answer{404, R"({"error":{"code":"not_found"}})", {}};
    {
      std::unique_lock lock(mutex_);
      // The query is dropped from the key, so "GET /gateway/v1/wallet?project_id=p" is answered by
      // answer("GET", "/gateway/v1/wallet", ...).
      std::string key = request->method + " " + path_of(request->target);
      requests_.push_back(*request);
      cv_.notify_all();
      // Passes when no hold is in force, or when a keyed hold names a different key; an empty
      // held_key_ blocks every request.
      cv_.wait(lock, [&] { return !holding_ || (!held_key_.empty() && held_key_ != key); });
      if (auto it = answers_.find(key); it != answers_.end()) answer = it->second;
    }
    // The reason phrase is fixed. Content-Length comes from the body, and the connection closes
    // after one answer. Added headers follow these, and the blank line ends the head.
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", answer.status,
                                   answer.body.size());
    for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
    (void)support::write_all_to_socket(fd, head + "\r\n" + answer.body);
    support::close_loopback_connection(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::map<std::string, Answer> answers_;
  bool holding_ = false;
  std::string held_key_;
  std::vector<support::LoopbackRequest> requests_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace media_testing
