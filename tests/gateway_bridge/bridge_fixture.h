/*
 * Runs a gateway bridge service on a loopback listener in front of a fake chat upstream, and gives
 * tests helpers that write raw HTTP/1.1 requests and read whole replies. The constructor points
 * the registered session state at the fake upstream and installs an ensure_session hook that
 * counts forced and unforced calls, fails with session_error_ when that is set, and otherwise
 * hands out token-2 when forced and token-1 when not. It then wraps serve to count finished
 * requests and starts the serving thread. Tests steer the run through reply_, session_error_ and
 * services_. The destructor releases held upstream replies before it shuts the listener down, so
 * the serving thread can be joined.
 */
#pragma once
// A bridge on loopback in front of a fake gateway chat endpoint, with the
// session given by the test, and a raw HTTP client that reads whole answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway_bridge/bridge_server.h"
#include "gateway_bridge/gateway_state.h"
#include "support/fake_app.h"
#include "support/fake_chat_upstream.h"
#include "support/loopback.h"
#include "support/loopback_server.h"
#include "zel_server/bridge_key.h"

namespace bridge_testing {

inline gateway_bridge::GatewayModel model(std::string id, gateway_bridge::GatewayCapabilities can) {
  gateway_bridge::GatewayModel m;
  m.model_id = std::move(id);
  m.capabilities = can;
  return m;
}

// A plain and a capable model.
inline std::vector<gateway_bridge::GatewayModel> catalogue() {
  // The order here is the order the bridge's model list reports; "full-1" sets all four capability
  // flags.
  return {model("plain-1", {}), model("full-1", {true, true, true, true})};
}

// status stays 0 when no blank line ended the head; status_lines counts every "HTTP/1.1 " in the
// raw bytes, so a status line written inside a broken stream shows up as 2.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;  // chunked bodies decoded
  bool complete = true;  // a chunked body ended with its last chunk
  int status_lines = 0;
};

// head keeps the CR LF of its last line, so tests can search it for "Name: value\r\n" even when
// that header comes last; the status comes from bytes 9 to 11, so "HTTP/1.1 200 OK" gives 200.
inline HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
    ++reply.status_lines;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = raw.substr(0, end + 2);
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  std::string rest = raw.substr(end + 4);
  if (reply.head.find("Transfer-Encoding: chunked") == std::string::npos) {
    reply.body = rest;
    return reply;
  }
  // Each chunk is a hex size line, the data, then CR LF: "5\r\nhello\r\n0\r\n\r\n" gives "hello",
  // and complete only turns true at the zero chunk.
  reply.complete = false;
  size_t pos = 0;
  for (;;) {
    size_t line = rest.find("\r\n", pos);
    if (line == std::string::npos) break;
    size_t size = std::stoul(rest.substr(pos, line - pos), nullptr, 16);
    if (size == 0) {
      // The zero chunk must be followed by nothing but its blank line; a cut chunk adds what
      // arrived, and the next search from past the end breaks the loop with complete still false.
      reply.complete = rest.substr(line) == "\r\n\r\n";
      break;
    }
    reply.body += rest.substr(line + 2, size);
    pos = line + 2 + size + 2;
  }
  return reply;
}

inline int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 20 s receive time-out makes a hung bridge end read_to_end rather than block the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the peer closes or recv fails or times out, so a whole reply depends on the bridge
// closing the connection after it.
inline std::string read_to_end(int fd) {
  std::string raw;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  return raw;
}

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture()
      : upstream_([this](const testing_support::FakeChatUpstream::Request& r) { return script(r); }) {
    gateway_bridge::register_gateway_session_state(app_);
    gateway_bridge::GatewaySession slot;
    slot.api_base = upstream_.api_base();
    gateway_bridge::gateway_session_state(app_).session = slot;
    // Serving threads may call this hook at the same time, so the counters and session_error_ are
    // read under mutex_.
    services_.ensure_session = [this](platform::App&, bool force) -> support::Result<gateway_bridge::BridgeSession> {
      std::lock_guard lock(mutex_);
      ++(force ? forced_ : unforced_);
      if (!session_error_.empty()) return support::fail(session_error_);
      return gateway_bridge::BridgeSession{upstream_.api_base(), force ? "token-2" : "token-1", catalogue()};
    };
    // The bridge refreshes on a detached thread that may outlive this fixture:
    // the count lives as long as the last refresh that can reach it.
    services_.refresh_wallet = [count = wallet_refreshes_](platform::App&) { ++*count; };
    listener_ = support::bind_loopback_listener().value();
    port_ = support::local_port(listener_).value();
    service_ = gateway_bridge::gateway_loopback_service(app_, base_, services_);
    // The old serve is copied into the capture, which avoids recursion; finished_ rises only after
    // the bridge is done with the request.
    service_.serve = [this, serve = service_.serve](int socket, support::LoopbackRequest& request) {
      serve(socket, request);
      ++finished_;
    };
    serving_thread_ = std::thread([this] { support::serve_loopback_listener(listener_, service_); });
  }
  // Releasing the upstream first lets serve calls that wait on held replies return before the
  // join.
  ~BridgeFixture() override {
    upstream_.release();
    ::shutdown(listener_, SHUT_RDWR);
    serving_thread_.join();
    ::close(listener_);
  }

  // What the fake upstream answers; tests replace it.
  std::function<testing_support::FakeChatUpstream::Reply(const testing_support::FakeChatUpstream::Request&)> reply_ =
      [](const auto&) { return testing_support::FakeChatUpstream::Reply{}; };
  testing_support::FakeChatUpstream::Reply script(const testing_support::FakeChatUpstream::Request& r) {
    return reply_(r);
  }

  // The refreshes so far, once `expected` of them ran or a few seconds passed.
  int wallet_refreshes_reaching(int expected) {
    // Polls for up to 500 × 10 ms, about 5 s.
    for (int i = 0; i < 500 && *wallet_refreshes_ < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *wallet_refreshes_;
  }

  static std::string key_header() { return "Bearer " + zel_server::local_bridge_key(); }

  // Content-Length is added only for a non-empty body, so tests that need another framing pass it
  // in extra_headers, each line ending in CR LF; with_key false leaves out the key.
  std::string raw_request(const std::string& method, const std::string& target, const std::string& body,
                          const std::string& extra_headers = "", bool with_key = true) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
    if (with_key) head += "Authorization: " + key_header() + "\r\n";
    head += extra_headers;
    if (!body.empty()) head += fmt::format("Content-Length: {}\r\n", body.size());
    return head + "\r\n" + body;
  }

  // Each request gets a fresh connection, and the reply is parsed only once the bridge closes it.
  HttpReply send(const std::string& request) {
    int fd = connect_to(port_);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw = read_to_end(fd);
    ::close(fd);
    return parse_reply(raw);
  }
  HttpReply chat(const std::string& body, const std::string& extra_headers = "") {
    return send(raw_request("POST", std::string(kBase) + "/chat/completions", body, extra_headers));
  }

  // The route prefix the bridge serves; paths outside it get 404.
  static constexpr const char* kBase = "/gateway/0123/v1";
  testing_support::FakeApp app_;
  testing_support::FakeChatUpstream upstream_;
  gateway_bridge::BridgeServices services_;
  std::mutex mutex_;
  int forced_ = 0;
  int unforced_ = 0;
  // When not empty, ensure_session fails with this text.
  std::string session_error_;
  std::shared_ptr<std::atomic<int>> wallet_refreshes_ = std::make_shared<std::atomic<int>>(0);
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string base_ = kBase;
  support::LoopbackService service_;
  std::thread serving_thread_;
  std::atomic<int> finished_{0};  // requests the bridge is done with
};

}  // namespace bridge_testing
