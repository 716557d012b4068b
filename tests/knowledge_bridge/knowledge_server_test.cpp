// The knowledge server's HTTP edges over a real socket.
#include "knowledge_bridge/knowledge_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "support/loopback.h"
#include "support/raw_http.h"

namespace knowledge_bridge {
namespace {

using testing_support::raw_exchange;

// The path carries a token, and the stop test checks that its first eight characters never reach
// stderr.
constexpr const char* kPath = "/mcp/5f0c2b8e9d1a4c3b8e7f6a5d4c3b2a19";

// Builds a complete POST to kPath with a Host header and a correct Content-Length. extra_headers
// go before the length line, and each must end in CRLF.
std::string post(const std::string& body, const std::string& extra_headers = "") {
  return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test serves the fixture's store on a fresh loopback listener in a background thread. stderr
// is captured before that thread starts, so stop() returns everything the server wrote there.
class KnowledgeServer : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    testing::internal::CaptureStderr();
    serving_ = std::thread([this] { run_knowledge_listener(opener(), listener_, kPath); });
  }
  // Stops the server only if the test has not already done so, then closes the listener.
  void TearDown() override {
    if (serving_.joinable()) stop();
    ::close(listener_);
  }
  // Joining before reading the captured stderr makes sure the server's stop line has been written.
  std::string stop() {
    ::shutdown(listener_, SHUT_RDWR);  // the next accept fails
    serving_.join();
    return testing::internal::GetCapturedStderr();
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread serving_;
};

// Heads that two readers could frame differently are refused: chunked encoding, a second
// Content-Length or Host, a bare LF. The body limit is 262144 bytes, so a ping padded to exactly
// that size passes and one byte more is refused. Without Content-Length the body is read as empty
// and fails to parse; bytes past the declared length are ignored.
TEST_F(KnowledgeServer, RawRequestsGetTheirExactAnswers) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string invalid = R"({"error":"invalid request"})";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // empty: only the status is checked
  } cases[] = {
      {"ping", post(ping), "HTTP/1.1 200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"any content type passes", post(ping, "Content-Type: text/plain\r\n"), "HTTP/1.1 200 OK", ""},
      {"no Content-Length is an empty body", std::string("POST ") + kPath + " HTTP/1.1\r\n\r\n" + ping,
       "HTTP/1.1 400 Bad Request", ""},
      {"body cut to Content-Length",
       std::string("POST ") + kPath + " HTTP/1.1\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" +
           ping + "garbage",
       "HTTP/1.1 200 OK", ""},
      // Heads two readers could frame differently are refused at once.
      {"chunked with a length", post(ping, "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 400 Bad Request", invalid},
      {"chunked without a length",
       std::string("POST ") + kPath + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required", invalid},
      {"two lengths", post(ping, "Content-Length: 1\r\n"), "HTTP/1.1 400 Bad Request", invalid},
      {"two hosts", post(ping, "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"), "HTTP/1.1 400 Bad Request", invalid},
      {"bare LF", std::string("POST ") + kPath + " HTTP/1.1\nContent-Length: 2\n\n{}", "HTTP/1.1 400 Bad Request",
       invalid},
      {"another expectation", post(ping, "Expect: later\r\n"), "HTTP/1.1 417 Expectation Failed", invalid},
      {"largest body", post(ping + std::string(262144 - ping.size(), ' ')), "HTTP/1.1 200 OK", ""},
      {"oversized body", post(ping + std::string(262145 - ping.size(), ' ')), "HTTP/1.1 400 Bad Request", invalid},
      {"header block too large", std::string("POST ") + kPath + " HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", invalid},
      {"notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "HTTP/1.1 202 Accepted",
       ""},
      {"wrong token", "POST /mcp/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
       R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    auto answer = raw_exchange(port_, c.request);
    EXPECT_EQ(answer.status_line(), c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.name;
    }
    // Every answer, success or refusal, carries these four headers, and its Content-Length matches
    // its body.
    EXPECT_TRUE(answer.has_header_line("Content-Type: application/json; charset=utf-8")) << c.name;
    EXPECT_TRUE(answer.has_header_line("Content-Length: " + std::to_string(answer.body.size()))) << c.name;
    EXPECT_TRUE(answer.has_header_line("Cache-Control: no-store")) << c.name;
    EXPECT_TRUE(answer.has_header_line("Connection: close")) << c.name;
  }
  // A request with no id is accepted with an empty body, so its Content-Length is 0.
  auto accepted = raw_exchange(port_, post(R"({"method":"x"})"));
  EXPECT_TRUE(accepted.has_header_line("Content-Length: 0"));

  // A peer that closes before its body is complete gets the fault answer.
  auto early = raw_exchange(port_, std::string("POST ") + kPath + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", true);
  EXPECT_EQ(early.status_line(), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(early.body, invalid);
}

// The search returns five matches, the default limit, from the fixture's retrieval sources. After
// stopping, the log line must not contain the path's token.
TEST_F(KnowledgeServer, SearchOverHttpAndTheStopLineWithoutTheToken) {
  auto answer = raw_exchange(port_, post(R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":)"
                                         R"({"name":"tavo_knowledge_search","arguments":{"query":"retrieval"}}})"));
  ASSERT_EQ(answer.status_line(), "HTTP/1.1 200 OK");
  auto value = nlohmann::json::parse(answer.body);
  EXPECT_EQ(value["id"], "s");
  EXPECT_EQ(value["result"]["structuredContent"]["matchCount"], 5);

  std::string err = stop();
  EXPECT_TRUE(err.starts_with("[knowledge] loopback MCP stopped: ")) << err;
  EXPECT_EQ(err.find("5f0c2b8e"), std::string::npos) << err;
}

}  // namespace
}  // namespace knowledge_bridge
