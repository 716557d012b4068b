// The relay's checks in order, its status map and what crosses it, over
// real sockets on both sides.
#include "vyra_bridge/vyra_relay.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_starvation.h"
#include "support/fake_handler_service.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/raw_http.h"
#include "vyra_bridge/relay_status.h"

namespace vyra_bridge {
namespace {

using testing_support::FakeHandlerService;
using testing_support::raw_exchange;

// The path carries the token; StopLineLeavesTheTokenOut checks that its leading characters are
// absent from the stop line.
constexpr const char* kPath = "/mcp/9a8b7c6d5e4f40312233445566778899";
const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";

// Builds a raw request with a Host header; with_length false leaves Content-Length out, so a case
// can omit it or bring a malformed one of its own.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body, bool with_length = true) {
  std::string length = with_length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + length + "\r\n" + body;
}
std::string post(const std::string& body, const std::string& headers = "Content-Type: application/json\r\n") {
  return request("POST", kPath, headers, body);
}
// The relay's refusal body, with the keys in this order; text is spliced in without escaping.
std::string error_body(const std::string& text) {
  return R"({"error":{"code":-32001,"message":")" + text + R"("},"id":null,"jsonrpc":"2.0"})";
}

// Each test gets a relay on a fresh loopback listener, served on its own thread, whose upstream
// hands out a token until signed_out_ is set and points at the fake service.
class VyraRelay : public ::testing::Test {
 protected:
  VyraRelay() {
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    RelayUpstream upstream{[this]() -> support::Result<std::string> {
                             if (signed_out_) return support::fail("尚未登录");
                             return std::string("user-token");
                           },
                           service_.origin()};
    // Capture starts before the thread does, so the stop line is caught.
    testing::internal::CaptureStderr();
    serving_ = std::thread([this, upstream] { run_vyra_listener(upstream, listener_, kPath); });
  }
  ~VyraRelay() override {
    // A test may already have stopped the relay, and joining twice would fail.
    if (serving_.joinable()) stop();
    ::close(listener_);
  }
  // Shutting the listener down ends the serving loop, which lets join return; the captured stderr
  // is handed back.
  std::string stop() {
    ::shutdown(listener_, SHUT_RDWR);
    serving_.join();
    return testing::internal::GetCapturedStderr();
  }

  // The default service echoes the request body with 200, so the relay's answer can be compared to
  // what was sent.
  FakeHandlerService service_{[](const FakeHandlerService::Request& r) {
    return FakeHandlerService::Answer{200, r.body, "application/json"};
  }};
  // Atomic because the token callback reads it on the serving thread.
  std::atomic<bool> signed_out_{false};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread serving_;
};

// The cases show the order. Framing comes first: the bad length has no Content-Type yet gets 400,
// and 2097153 is 2 MiB plus one byte. Method and path come next: a wrong path with a wrong type is
// 404, not 415, and GET is 404. The media type follows, matched case-sensitively.
TEST_F(VyraRelay, RefusalsInTheirOrderWithoutCallingTheService) {
  const std::string bad = error_body("本机 Vyra 请求格式无效");
  const std::string not_found = error_body("Vyra bridge endpoint not found");
  const std::string not_json = error_body("Vyra bridge only accepts JSON");
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"no Content-Length", request("POST", kPath, "Content-Type: application/json\r\n", kInit, false),
       "400 Bad Request", bad},
      {"invalid Content-Length", request("POST", kPath, "Content-Length: 1 2\r\n", kInit, false), "400 Bad Request",
       bad},
      {"oversized body", post(std::string(2097153, ' ')), "400 Bad Request", bad},
      {"GET on the path", request("GET", kPath, "", ""), "404 Not Found", not_found},
      {"query string", request("POST", std::string(kPath) + "?a", "Content-Type: application/json\r\n", kInit),
       "404 Not Found", not_found},
      {"wrong token, wrong type", request("POST", "/mcp/x", "Content-Type: text/plain\r\n", kInit), "404 Not Found",
       not_found},
      {"text/plain", post(kInit, "Content-Type: text/plain\r\n"), "415 Unsupported Media Type", not_json},
      {"no content type", post(kInit, ""), "415 Unsupported Media Type", not_json},
      {"capitals", post(kInit, "Content-Type: APPLICATION/JSON\r\n"), "415 Unsupported Media Type", not_json},
  };
  for (const auto& c : cases) {
    auto answer = raw_exchange(port_, c.request);
    EXPECT_EQ(answer.status_line(), "HTTP/1.1 " + c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_TRUE(answer.has_header_line("Content-Type: application/json; charset=utf-8")) << c.name;
    EXPECT_TRUE(answer.has_header_line("Cache-Control: no-store")) << c.name;
    EXPECT_TRUE(answer.has_header_line("Connection: close")) << c.name;
  }
  // None of the refusals reached the service.
  EXPECT_TRUE(service_.requests().empty());

  // Only a request that passes every check asks for the token; the failure reason is appended to
  // the 401 message.
  signed_out_ = true;
  auto answer = raw_exchange(port_, post(kInit));
  EXPECT_EQ(answer.status_line(), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(answer.body, error_body("请先登录 Tavo Rizo：尚未登录"));
  EXPECT_TRUE(service_.requests().empty());
}

// Upstream gets the fixed path /mcp/user, the account token instead of the caller's Authorization,
// a bare application/json type and Accept, and of the caller's headers only the protocol version.
// The session id and other headers are dropped.
TEST_F(VyraRelay, ForwardsTheBodyWithTheAccountTokenAndOnlyTheVersionHeader) {
  auto answer = raw_exchange(port_, post(kInit, "Content-Type: application/json; charset=utf-8\r\n"
                                                "Authorization: Bearer local\r\nMcp-Session-Id: s1\r\n"
                                                "MCP-Protocol-Version: 2025-06-18\r\nX-Other: 1\r\n"));
  EXPECT_EQ(answer.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, kInit);
  ASSERT_EQ(service_.requests().size(), 1u);
  auto sent = service_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/mcp/user");
  EXPECT_EQ(sent.body, kInit);
  EXPECT_EQ(sent.header("authorization"), "Bearer user-token");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(sent.header("user-agent"), "Tavo-Rizo-Vyra/0.6.3");
  EXPECT_FALSE(sent.header("mcp-session-id"));
  EXPECT_FALSE(sent.header("x-other"));
}

// NUL, 0x01, DEL and the non-ASCII byte pair get past reading the head and are refused with the
// header's own 400 message; none of them reaches the service.
TEST_F(VyraRelay, AVersionHeaderThatCouldAddHeadersUpstreamIsRefused) {
  const std::string refused = error_body("Mcp-Protocol-Version 请求头无效");
  // A bare LF or CR is refused with the head, as no request at all.
  const std::string unreadable = error_body("本机 Vyra 请求格式无效");
  const std::pair<std::string, std::string> versions[] = {
      {"2025-06-18\nX-Injected: yes", unreadable}, {"2025-06-18\rX-Injected: yes", unreadable},
      {"2025\r-06-18", unreadable},                {std::string("2025\0-06-18", 11), refused},
      {"2025\x01-06-18", refused},                 {"2025\x7f-06-18", refused},
      {"2025\xc2\x85-06-18", refused}};
  for (const auto& [version, body] : versions) {
    auto answer = raw_exchange(port_, post(kInit, "Content-Type: application/json\r\nMcp-Protocol-Version: " +
                                                      version + "\r\n"));
    EXPECT_EQ(answer.status_line(), "HTTP/1.1 400 Bad Request") << version;
    EXPECT_EQ(answer.body, body) << version;
  }
  EXPECT_TRUE(service_.requests().empty());

  // A full line break ends the header: the next line is a header of the
  // caller's own, which is not forwarded.
  auto answer = raw_exchange(port_, post(kInit, "Content-Type: application/json\r\n"
                                                "Mcp-Protocol-Version: 2025-06-18\r\nX-Injected: yes\r\n"));
  EXPECT_EQ(answer.status_line(), "HTTP/1.1 200 OK");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_FALSE(service_.requests()[0].header("x-injected"));
}

// 2xx becomes 200 except 202 and 204, which pass through, as do 400, 401, 403 and 404; any other
// status, 402 and 405 included, becomes 502. The upstream type is passed on as given, even with a
// 502, unless it is missing or non-ASCII, when the default JSON type is used. The body passes
// unchanged.
TEST_F(VyraRelay, UpstreamStatusesAndTypesAreMapped) {
  struct Case {
    int upstream;
    std::optional<std::string> type;
    std::string status;
    std::string content_type;
  } cases[] = {
      {200, "application/json", "200 OK", "application/json"},
      {201, "text/event-stream", "200 OK", "text/event-stream"},
      {202, "application/json", "202 Accepted", "application/json"},
      {204, std::nullopt, "204 No Content", "application/json; charset=utf-8"},
      {400, "application/json", "400 Bad Request", "application/json"},
      {401, "application/json", "401 Unauthorized", "application/json"},
      {402, "application/json", "502 Bad Gateway", "application/json"},
      {403, "application/json", "403 Forbidden", "application/json"},
      {404, "application/json", "404 Not Found", "application/json"},
      {405, "application/json", "502 Bad Gateway", "application/json"},
      {500, "text/plain; charset=\"x\"", "502 Bad Gateway", "text/plain; charset=\"x\""},
      {200, "text/plain; \xe4\xb8\xad", "200 OK", "application/json; charset=utf-8"},
      {200, std::nullopt, "200 OK", "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string body = c.upstream == 204 ? "" : "upstream body " + std::to_string(c.upstream);
    // The handler captures c and body by reference, which holds because each exchange ends within
    // its iteration.
    service_.set_handler([&](const FakeHandlerService::Request&) { return FakeHandlerService::Answer{c.upstream, body, c.type}; });
    auto answer = raw_exchange(port_, post(kInit));
    EXPECT_EQ(answer.status_line(), "HTTP/1.1 " + c.status) << c.upstream;
    EXPECT_EQ(answer.body, body) << c.upstream;
    EXPECT_TRUE(answer.has_header_line("Content-Type: " + c.content_type)) << c.upstream << answer.head;
    // No Mcp-Session-Id appears in the answer head.
    EXPECT_EQ(answer.head.find("Mcp-Session-Id"), std::string::npos);
  }
  // Direct checks at the edges: 299 is still 2xx, while 101 and 302 fall to 502.
  EXPECT_EQ(relay_status_line(101), "502 Bad Gateway");
  EXPECT_EQ(relay_status_line(299), "200 OK");
  EXPECT_EQ(relay_status_line(302), "502 Bad Gateway");
}

TEST_F(VyraRelay, UnreachableAndCutAnswersAre502) {
  service_.set_handler([](const FakeHandlerService::Request&) {
    return FakeHandlerService::Answer{200, std::string(1000, 'x'), "application/json", 10};
  });
  // A cut answer is a read failure, reported as 502 with the read-failure prefix followed by the
  // cause.
  auto cut = raw_exchange(port_, post(kInit));
  EXPECT_EQ(cut.status_line(), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(cut.body.find("读取 Vyra 响应失败：") != std::string::npos) << cut.body;

  // A port nothing listens on.
  int closed = support::bind_loopback_listener().value();
  // The port is read and the listener then closed, leaving a port nothing listens on.
  uint16_t closed_port = support::local_port(closed).value();
  ::close(closed);
  RelayUpstream nowhere{[] { return support::Result<std::string>("t"); },
                        "http://127.0.0.1:" + std::to_string(closed_port)};
  support::LoopbackRequest request{"POST", "/p", {{"content-type", "application/json"}}, "{}"};
  // Called directly, without the listener, to see the answer for an upstream that cannot be
  // reached: 502 with the unavailable prefix.
  auto answer = answer_vyra_request(nowhere, "/p", request);
  EXPECT_EQ(answer.status, "502 Bad Gateway");
  EXPECT_TRUE(answer.body.find("Vyra 服务暂时不可用：") != std::string::npos) << answer.body;
}

TEST_F(VyraRelay, TheUpstreamAnswerIsBufferedUpToItsCapOnly) {
  // Exactly kRelayAnswerLimit bytes pass; one byte more is a 502 whose message names the cap.
  for (size_t size : {kRelayAnswerLimit, kRelayAnswerLimit + 1}) {
    SCOPED_TRACE(size);
    service_.set_handler([size](const FakeHandlerService::Request&) {
      return FakeHandlerService::Answer{200, std::string(size, 'x'), "application/json"};
    });
    auto answer = raw_exchange(port_, post(kInit));
    if (size == kRelayAnswerLimit) {
      EXPECT_EQ(answer.status_line(), "HTTP/1.1 200 OK");
      EXPECT_EQ(answer.body.size(), size);
    } else {
      EXPECT_EQ(answer.status_line(), "HTTP/1.1 502 Bad Gateway");
      EXPECT_EQ(answer.body, error_body("读取 Vyra 响应失败：响应超过 8 MiB"));
    }
  }
}

TEST_F(VyraRelay, StopLineLeavesTheTokenOut) {
  // Stops the relay early to read its stderr; the destructor then skips stop().
  std::string err = stop();
  EXPECT_TRUE(err.starts_with("[vyra] loopback bridge stopped: ")) << err;
  // The token's leading characters from kPath must not appear in the stop line.
  EXPECT_EQ(err.find("9a8b7c6d"), std::string::npos) << err;
}

// With no descriptor left for the upstream call, the relay says so: the
// remote service is not named as down.
TEST_F(VyraRelay, ADescriptorShortageIsNotTheServiceBeingDown) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' type check needs a descriptor for each type it meets
  // first, and the starved call can meet types the first call did not.
  GTEST_SKIP() << "the sanitizers' type check cannot run without descriptors: plain build only";
#endif
  RelayUpstream upstream{[]() -> support::Result<std::string> { return std::string("user-token"); },
                         service_.origin()};
  support::LoopbackRequest call{"POST", kPath, {{"content-type", "application/json"}}, kInit};
  // The sanitizers' type check opens a file the first time it meets a type:
  // a refusal meets them here, while descriptors are left.
  RelayUpstream signed_out{[]() -> support::Result<std::string> { return support::fail("尚未登录"); },
                           service_.origin()};
  EXPECT_EQ(answer_vyra_request(signed_out, kPath, call).status, "401 Unauthorized");
  RelayAnswer answer;
  // The call runs with every descriptor taken; the relay must answer with the shortage text rather
  // than the unavailable one, and the service is never reached.
  testing_support::without_descriptors([&] { answer = answer_vyra_request(upstream, kPath, call); });
  EXPECT_EQ(answer.status, "502 Bad Gateway");
  EXPECT_EQ(answer.body, error_body(std::string(support::kDescriptorShortageText)));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vyra_bridge
