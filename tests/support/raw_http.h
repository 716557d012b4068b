#pragma once
// A client that writes raw bytes to a loopback server and reads its whole
// answer, for tests of the servers' HTTP edges.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testing_support {

struct RawAnswer {
  std::string head;  // status line and header lines, without the blank line
  std::string body;

  std::string status_line() const { return head.substr(0, head.find("\r\n")); }
  bool has_header_line(const std::string& line) const {
    return (head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// Sends `request` (shutting the write side down when `close_after` is set)
// and reads until the server closes.
inline RawAnswer raw_exchange(uint16_t port, const std::string& request, bool close_after = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  RawAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (close_after) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto blank = reply.find("\r\n\r\n");
  if (blank == std::string::npos) {
    answer.head = reply;
    return answer;
  }
  answer.head = reply.substr(0, blank);
  answer.body = reply.substr(blank + 4);
  return answer;
}

}  // namespace testing_support
