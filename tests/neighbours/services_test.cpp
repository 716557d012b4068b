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
#include "neighbours/unavailable_server.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/json.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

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

TEST(UnavailableServer, AnswersEveryRequestWith503) {
  uint16_t port = 0;
  int listener = listen_loopback(&port);
  std::thread serving([&] {
    for (int i = 0; i < 2; ++i) neighbours::serve_on_thread(neighbours::accept_connection(listener).value());
  });

  for (const std::string& request : {
           std::string("POST /mcp/token HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"),
           std::string("GET /anything HTTP/1.1\r\n\r\n"),
       }) {
    auto reply = testing_support::raw_exchange(port, request);
    ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 503 ")) << reply.head;
    EXPECT_TRUE(reply.has_header_line("Connection: close"));
    EXPECT_TRUE(reply.has_header_line("Content-Length: " + std::to_string(reply.body.size())));
    auto json = support::Json::parse(reply.body);
    EXPECT_EQ(json["error"]["message"], "该功能尚未在此版本中提供");
  }

  serving.join();
  ::close(listener);
}

}  // namespace
