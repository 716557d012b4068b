/*
 * Serves fixed HTTP/1.1 answers on a loopback port the kernel picks, from one background thread
 * that takes one connection at a time. For each connection it reads the request head, counts a hit
 * for the path, answers from the route table or with a 404, then closes. set(), hits() and
 * release() share one mutex with that thread. A held route stops the thread, and every connection
 * queued behind it, until release() is called; the destructor releases before it shuts the socket
 * and joins.
 */
#pragma once
// A small HTTP/1.1 server on loopback with fixed routes, for download tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

// One route of the loopback server.
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool content_length = true;
  bool hold = false;  // answer only once release() was called
};

// A blocking HTTP/1.1 server on 127.0.0.1, one connection at a time.
class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // bind got port 0 from the zeroed addr, so the kernel chose a free port; getsockname reads it
    // back before the thread starts.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    // stopping_ is set before the socket is shut down, so the failing accept4 makes serve() return
    // instead of retrying.
    stopping_ = true;
    release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // The text between the first two spaces is the route key, query included: "GET /a?x HTTP/1.1"
    // gives "/a?x".
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route{404, "Not Found", "no such file", true, false};
    {
      std::unique_lock lock(mutex_);
      ++hits_[path];
      // The route is copied so the lock can be left before sending; while held, wait() gives the
      // lock up.
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      if (route.hold) cv_.wait(lock, [this] { return released_; });
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\nConnection: close\r\n";
    if (route.content_length) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "\r\n";
    send_all(c, head);
    // Several writes, so that the client sees several chunks.
    const size_t piece = 16384;
    // A 40000-byte body goes out as writes of 16384, 16384 and 7232 bytes.
    for (size_t at = 0; at < route.body.size(); at += piece) send_all(c, route.body.substr(at, piece));
  }

  static void send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on an error the rest of the data is
      // dropped silently.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace testing_support
