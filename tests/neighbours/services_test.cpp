// The stand-in services: a loopback listener refuses every request plainly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "neighbours/services.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free port, which getsockname then
// reads back.
int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Sends the whole request once and collects the reply until the server closes or the ten-second
// receive timeout ends recv.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// The path "/mcp/token" and any other target, with or without a body, all get the same 503.
TEST(UnavailableListener, AnswersEveryRequestWith503AndStopsAtAnAcceptError) {
  testing_support::FakeApp app;
  uint16_t port = 0;
  int listener = listen_loopback(&port);
  // Capture starts before the serving thread so its stop message is caught.
  testing::internal::CaptureStderr();
  std::thread serving([&] { neighbours::run_knowledge_listener(app, listener, "/mcp/token"); });

  for (const std::string& request : {
           std::string("POST /mcp/token HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"),
           std::string("GET /anything HTTP/1.1\r\n\r\n"),
       }) {
    std::string reply = exchange(port, request);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    auto body_at = reply.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    std::string body = reply.substr(body_at + 4);
    // The advertised Content-Length must equal the body bytes actually received.
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    auto json = support::Json::parse(body);
    // The body is a JSON error with a fixed message.
    EXPECT_EQ(json["error"]["message"], "该功能尚未在此版本中提供");
  }

  ::shutdown(listener, SHUT_RDWR);  // the next accept fails
  // The join returns only once the failed accept has ended the listener loop.
  serving.join();
  std::string err = testing::internal::GetCapturedStderr();
  // The listener is expected to report its stop on stderr with this prefix, followed by the accept
  // error.
  EXPECT_TRUE(err.starts_with("[knowledge] loopback MCP stopped: ")) << err;
}

}  // namespace
