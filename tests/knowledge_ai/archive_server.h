/*
 * The constructor binds a loopback listener, stores its port and starts one thread that serves
 * connections one after another; the destructor shuts the listener down so the blocked accept
 * fails, which ends that thread before it is joined. Each connection is read up to the blank line
 * that ends the headers, counted, sent the whole answer and closed.
 */
#pragma once
// A download server on loopback: answers every GET with one fixed status and
// body, and counts the requests.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/loopback.h"

namespace testing_support {

class ArchiveServer {
 public:
  ArchiveServer(std::string body, int status = 200) : body_(std::move(body)), status_(status) {
    listener_ = support::bind_loopback_listener().value();
    // The thread starts only after port_ is set, so url() is usable as soon as construction
    // returns.
    port_ = support::local_port(listener_).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~ArchiveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/releases/uv.tar.gz", port_); }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      // Reading stops at the end of the headers or when the peer closes or errors, and the request
      // is counted either way.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string answer = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status_,
                                       body_.size()) +
                           body_;
      size_t sent = 0;
      while (sent < answer.size()) {
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE in the test process; a
        // failed send just drops the rest of the answer.
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  std::string body_;
  int status_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace testing_support
