// The callback server under hostile local peers: a slow sender neither
// delays the browser's callback nor outlives the server, and a request a
// web page sends through a re-resolved name is refused before its body.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "account/account_hooks.h"
#include "account/login_callback.h"
#include "account_fixture.h"
#include "support/form_urlencoded.h"
#include "support/json.h"
#include "support/loopback.h"
#include "support/loopback_client.h"
#include "support/many_line_head.h"

namespace account {
namespace {

using namespace std::chrono_literals;
using testing_support::connect_loopback;

const std::string kServingState = std::string(64, 'e');

// The browser's form post of the result; `cookies` as other local sites set
// them for 127.0.0.1 (cookies ignore the port).
std::string form_post(const std::string& host, const std::string& cookies = "") {
  std::string payload = support::Json{{"state", kServingState},
                                      {"accessToken", std::string(24, 'a')},
                                      {"refreshToken", "refresh-token-of-24-bytes"},
                                      {"user", {{"id", "u-7"}, {"email", "u7@example.com"}, {"name", "Ada"}}}}
                            .dump();
  std::string body = "payload=" + support::form_urlencode(payload);
  return fmt::format(
      "POST /tavo-work-auth HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "{}Content-Length: {}\r\n\r\n{}",
      host, cookies.empty() ? "" : "Cookie: " + cookies + "\r\n", body.size(), body);
}

// A peer that opens a connection and sends a byte of a request now and then,
// never finishing it, until stopped.
class SlowSender {
 public:
  explicit SlowSender(uint16_t port) : fd_(connect_loopback(port)) {
    thread_ = std::thread([this] {
      const std::string head = "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
      for (size_t i = 0; !stop_.load(); ++i) {
        char byte = i < head.size() ? head[i] : 'a';
        if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowSender() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LoginCallbackServing : public account_testing::AccountFixture {
 protected:
  LoginCallbackServing() { set_gateway_sync_hook([](platform::App&) {}); }
  ~LoginCallbackServing() override {
    if (server_.joinable()) server_.join();
    set_gateway_sync_hook(nullptr);
  }
  uint16_t start_server(std::chrono::milliseconds lifetime) {
    int listener = support::bind_loopback_listener().value();
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    uint16_t port = support::local_port(listener).value();
    uint64_t ticket = state().begin_login();
    EXPECT_NE(ticket, 0u);
    LoginCallbackContext context{&app_, listener, kServingState, state().generation.load(), ticket, service_.origin(),
                                 lifetime};
    server_ = std::thread([this, context] {
      run_login_callback_server(context);
      ended_ = true;
    });
    return port;
  }
  std::string status_of(uint16_t port, const std::string& request) {
    std::string answer = testing_support::loopback_round_trip(port, request);
    return answer.substr(0, answer.find("\r\n"));
  }

  std::thread server_;
  std::atomic<bool> ended_{false};
};

TEST_F(LoginCallbackServing, ASlowSenderNeitherDelaysTheCallbackNorOutlivesTheServer) {
  uint16_t port = start_server(60s);
  {
    std::vector<std::unique_ptr<SlowSender>> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(std::make_unique<SlowSender>(port));
    std::this_thread::sleep_for(300ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(port, form_post("127.0.0.1:" + std::to_string(port))), "HTTP/1.1 200 OK");
    // Well inside the slow requests' own deadline: nobody waited for them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    server_.join();
  }
  EXPECT_TRUE(stored());

  // A server whose life ends while a peer still trickles ends with it.
  uint16_t second = start_server(1500ms);
  SlowSender trickling(second);
  for (int i = 0; i < 80 && !ended_.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended_.load());
}

TEST_F(LoginCallbackServing, AWebPageThroughAnotherNameIsRefusedBeforeItsBody) {
  uint16_t port = start_server(60s);
  for (const std::string& host :
       std::vector<std::string>{"evil.example", "evil.example:" + std::to_string(port), "127.0.0.1.evil.example"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(status_of(port, form_post(host)), "HTTP/1.1 403 Forbidden");
  }
  // Refused on its head: an announced body that never comes is not waited for.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(port,
                      "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 40000\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(stored());
  EXPECT_EQ(status_of(port, form_post("localhost:" + std::to_string(port))), "HTTP/1.1 200 OK");
}

// Heads that are not a post of the result to the callback path are
// answered on their head at once, the body they announce unread: none of
// them waits for its deadline. The preflight is one of them.
TEST_F(LoginCallbackServing, HeadsThatAreNotTheCallbackAreAnsweredAtOnce) {
  uint16_t port = start_server(60s);
  const std::string announced = "Content-Length: 40000\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"another path", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                           announced, "HTTP/1.1 403 Forbidden"},
      {"a query", "POST /tavo-work-auth?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n" + announced, "HTTP/1.1 403 Forbidden"},
      {"another method", "PUT /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n" + announced, "HTTP/1.1 403 Forbidden"},
      {"a get", "GET /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\n" + announced, "HTTP/1.1 403 Forbidden"},
      {"no form and no origin", "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
                                    announced, "HTTP/1.1 403 Forbidden"},
      {"preflight", "OPTIONS /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + service_.origin() +
                        "\r\nAccess-Control-Request-Method: POST\r\n" + announced, "HTTP/1.1 204 No Content"},
      {"preflight of another origin", "OPTIONS /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Origin: https://evil.example\r\n" + announced, "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(port, c.head), c.status);
    // Well inside the request deadline of 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  EXPECT_FALSE(stored());
  EXPECT_EQ(status_of(port, form_post("127.0.0.1:" + std::to_string(port))), "HTTP/1.1 200 OK");
}

// Another local program, with no secret, floods the callback with heads it
// admits (a form post to its path) made of ten thousand tiny lines, each
// about 1.1 MB once parsed, and never sends their body: the browser's
// callback, its head carrying the cookies of other local sites up to near
// the head limit, still signs in.
TEST_F(LoginCallbackServing, ABrowsersCallbackSignsInBesideAFloodOfManyLineHeads) {
  uint16_t port = start_server(15s);
  const std::string flood_head = testing_support::many_line_head(
      "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 4096\r\n",
      10000);
  ASSERT_LE(flood_head.size(), 65536u);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<int> held;
    for (int i = 0; i < 150 && !stop.load(); ++i) {
      int fd = connect_loopback(port);
      if (fd < 0) continue;
      (void)::send(fd, flood_head.data(), flood_head.size(), MSG_NOSIGNAL);
      held.push_back(fd);
      std::this_thread::sleep_for(2ms);
    }
    while (!stop.load()) std::this_thread::sleep_for(10ms);
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(150ms);
  const std::string cookies = "session=" + std::string(60000, 's') + "; theme=dark";
  const std::string post = form_post("127.0.0.1:" + std::to_string(port), cookies);
  EXPECT_LT(post.find("\r\n\r\n"), 65536u);
  EXPECT_EQ(status_of(port, post), "HTTP/1.1 200 OK");
  stop = true;
  flood.join();
  server_.join();
  EXPECT_TRUE(stored());
}

}  // namespace
}  // namespace account
