#include "support/http_client.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/descriptor_starvation.h"
#include "support/test_http.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_test_request;
using testing_support::send_all;

std::string chunk(std::string_view bytes) { return fmt::format("{:X}\r\n{}\r\n", bytes.size(), bytes); }

// The stream's first two chunks arrive together; the third only once the
// client has said it handled them, so a pass must end between the two.
TEST(HttpClient, EachPassEndsBeforeTheClientWaitsAndAFalseAnswerAborts) {
  struct Case {
    const char* name;
    bool stop_after_first_pass;
    bool succeeds;
    std::string chunks;
  } cases[] = {
      {"goes on", false, true, "abc"},
      {"stops", true, false, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> handled;
    auto handled_once = handled.get_future().share();
    testing_support::TestHttpListener server;
    server.start([&](int fd) {
      if (!read_test_request(fd)) return;
      send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk("a") +
                       chunk("b"));
      handled_once.wait_for(5s);
      send_all(fd, chunk("c") + "0\r\n\r\n");
    });

    support::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/stream", server.port());
    request.reuse_connection = true;
    std::string log;
    bool told = false;
    request.on_chunk = [&](std::string_view bytes, const support::HttpResponse&) {
      log += bytes;
      return true;
    };
    request.on_drained = [&] {
      log += '|';
      if (told || log.find('b') == std::string::npos) return true;
      told = true;
      handled.set_value();
      return !c.stop_after_first_pass;
    };
    auto answer = support::http_request(request);
    if (!told) handled.set_value();
    EXPECT_EQ(answer.has_value(), c.succeeds);
    std::string chunks;
    for (char ch : log)
      if (ch != '|') chunks += ch;
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_NE(log.find("b|"), std::string::npos) << log;
    EXPECT_EQ(log.back(), '|') << log;
    server.stop();
  }
}

// Reused connections wait in one cache for every thread; a request made from
// inside another's callback on the same thread gets a connection of its own;
// a request that does not reuse leaves nothing behind.
TEST(HttpClient, ReusedConnectionsAreSharedAcrossThreadsAndNestedRequestsWork) {
  std::atomic<int> connections{0};
  testing_support::TestHttpListener server;
  server.start([&](int fd) {
    ++connections;
    timeval idle{0, 300'000};  // a kept connection ends once the test is done with it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    while (auto request = read_test_request(fd))
      send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", request->target.size(),
                               request->target));
  });
  auto get = [&](std::string path, bool reuse) {
    support::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}{}", server.port(), path);
    request.reuse_connection = reuse;
    return request;
  };

  auto first = support::http_request(get("/one", true));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->body, "/one");
  std::thread([&] {
    auto second = support::http_request(get("/two", true));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->body, "/two");
  }).join();
  EXPECT_EQ(connections.load(), 1);

  std::string nested_body;
  support::HttpRequest outer = get("/outer", true);
  outer.on_chunk = [&](std::string_view, const support::HttpResponse&) {
    auto nested = support::http_request(get("/nested", true));
    if (nested) nested_body = nested->body;
    return true;
  };
  ASSERT_TRUE(support::http_request(outer).has_value());
  EXPECT_EQ(nested_body, "/nested");
  EXPECT_EQ(connections.load(), 2);

  auto plain = support::http_request(get("/plain", false));
  ASSERT_TRUE(plain.has_value());
  auto again = support::http_request(get("/plain", false));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(connections.load(), 4);
  server.stop();
}

// Every header passes one check before anything is sent: a value that
// could end its line, be cut short or carry a control character, and a name
// that is no token, fail the request unsent.
TEST(HttpClient, HeadersThatCouldAddHeadersFailTheRequestUnsent) {
  std::atomic<int> connections{0};
  testing_support::TestHttpListener server;
  server.start([&](int fd) {
    ++connections;
    if (read_test_request(fd)) send_all(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  });
  auto send = [&](std::string name, std::string value) {
    support::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/", server.port());
    request.headers = {{"Accept", "*/*"}, {std::move(name), std::move(value)}};
    return support::http_request(request);
  };
  struct Case {
    std::string name;
    std::string value;
  } refused[] = {
      {"X-Version", "1\r\nX-Injected: yes"}, {"X-Version", "1\nX-Injected: yes"}, {"X-Version", "1\rX"},
      {"X-Version", std::string("1\0X", 3)},  {"X-Version", "1\x01"},             {"X-Version", "1\x7f"},
      {"X-Version", "caf\xc3\xa9"},          {"X Version", "1"},                   {"X-Version:", "1"},
      {"", "1"},                              {"X-Version\r\nX-Injected", "1"},
  };
  for (const auto& c : refused) {
    auto sent = send(c.name, c.value);
    ASSERT_FALSE(sent) << c.name << c.value;
    EXPECT_EQ(sent.error(), (c.name == "X-Version" ? "invalid value for header `" : "invalid header name `") + c.name +
                                "`");
  }
  EXPECT_EQ(connections.load(), 0);
  for (const char* value : {"1", "a\tb c~!", ""}) EXPECT_TRUE(send("X-Version", value)) << value;
  EXPECT_EQ(connections.load(), 3);
  server.stop();
}

// With every descriptor of the process taken, a request fails with the
// shortage's own text, never as if the peer were down; once descriptors
// are free again the same request goes through.
TEST(HttpClient, ADescriptorShortageIsSaidAsOne) {
  testing_support::TestHttpListener server;
  server.start([&](int fd) {
    if (read_test_request(fd)) send_all(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  });
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reused connection" : "own connection");
    support::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/", server.port());
    request.reuse_connection = reuse;
    // A descriptor some library frees just after the filler took the rest lets
    // one request through now and then: only a shortage that never shows fails.
    support::Result<support::HttpResponse> starved;
    // Bounded, since a request that got a descriptor waits on a listener that has none.
    support::HttpRequest starving = request;
    starving.total_timeout_ms = 3000;
    for (int attempt = 0; attempt < 3 && (starved || starved.error() != support::kDescriptorShortageText);
         ++attempt) {
      // No descriptor of the last answer may be freed once the filler took the rest.
      server.wait_idle();
      testing_support::without_descriptors([&] { starved = support::http_request(starving); });
    }
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error(), support::kDescriptorShortageText);
    auto sent = support::http_request(request);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, 204);
  }
  // A peer that is down is not a shortage.
  support::HttpRequest closed;
  closed.url = "http://127.0.0.1:1/";
  auto refused = support::http_request(closed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), support::kDescriptorShortageText);
  server.stop();
}

}  // namespace
