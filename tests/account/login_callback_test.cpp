// Browser sign-in: the login page address, the callback server's answers
// over real sockets, and what each answer leaves on disk.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "account/account_commands.h"
#include "account/account_hooks.h"
#include "account/account_login.h"
#include "account/login_callback.h"
#include "account_fixture.h"
#include "support/form_urlencoded.h"
#include "support/json.h"
#include "support/loopback.h"
#include "support/loopback_client.h"

namespace account {
namespace {

using account_testing::session_of;
using support::Json;

// kToken23 is one byte shorter than kToken24; the short-token cases swap it in to get a refusal.
const std::string kToken24(24, 'a');
const std::string kToken23(23, 'b');
// Sixty-four characters, the same length as new_login_state's output; the wrong-state cases use
// other 64-character strings, so only the content differs.
const std::string kState = std::string(32, 'c') + std::string(32, 'd');

// Cases vary one field at a time from these defaults, e.g. payload(kState, kToken23) differs only
// in the access token.
std::string payload(const std::string& state, const std::string& access = kToken24,
                    const std::string& refresh = "refresh-token-of-24-bytes") {
  return Json{{"state", state},
              {"accessToken", access},
              {"refreshToken", refresh},
              {"user", {{"id", "u-7"}, {"email", "u7@example.com"}, {"name", "Ada"}}}}
      .dump();
}

using testing_support::connect_loopback;
using testing_support::loopback_port_open;

std::string round_trip(uint16_t port, const std::string& request) {
  return testing_support::loopback_round_trip(port, request);
}

// Each header line gets its own CRLF and Content-Length is counted from the body, so a three-byte
// body ends the head with Content-Length: 3, a blank line and then the body.
std::string post(const std::string& target, const std::vector<std::string>& headers, const std::string& body) {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  text += fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
  return text;
}

// An empty answer, as from a closed port, gives an empty string, since find returns npos and
// substr then takes the whole, empty, text.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class LoginCallbackTest : public account_testing::AccountFixture {
 protected:
  // The hook only counts gateway syncs; the counter is atomic because the server thread can reach
  // the hook while the test thread reads it.
  LoginCallbackTest() {
    set_gateway_sync_hook([this](platform::App&) { ++gateway_syncs_; });
  }
  // Joins any server still running, so server_ is never destroyed joinable, which would end the
  // process through std::terminate.
  ~LoginCallbackTest() override {
    set_gateway_sync_hook(nullptr);
    if (server_.joinable()) server_.join();
  }

  // What a sign-in that began now hands its callback server; its port in `port`.
  LoginCallbackContext begin_sign_in(std::string expected_state, std::chrono::milliseconds lifetime,
                                     uint16_t& port) {
    // The listener is made non-blocking before the server gets it, and its port is read back from
    // the socket for the test to connect to.
    int listener = support::bind_loopback_listener().value();
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    port = support::local_port(listener).value();
    // The ticket and the generation read right after it tell the server whether its sign-in is
    // still the current one; the sign-out and outlived-server tests rely on this.
    uint64_t ticket = state().begin_login();
    EXPECT_NE(ticket, 0u);
    return LoginCallbackContext{&app_, listener, std::move(expected_state), state().generation.load(), ticket,
                                service_.origin(), lifetime};
  }

  // Starts a callback server for a sign-in that began now.
  uint16_t start_server(std::string expected_state = kState,
                        std::chrono::milliseconds lifetime = std::chrono::seconds(2)) {
    uint16_t port = 0;
    // std::thread copies the context into the new thread, so the listener, state and ticket go
    // with the server.
    server_ = std::thread(run_login_callback_server, begin_sign_in(std::move(expected_state), lifetime, port));
    return port;
  }

  // The fake service's origin, the one whose JSON posts and preflights the server accepts.
  std::string trusted() const { return "Origin: " + service_.origin(); }

  std::thread server_;
  std::atomic<int> gateway_syncs_{0};
};

// A 60 s lifetime keeps the server's own deadline out of the way while every refusal goes to the
// same server in turn.
TEST_F(LoginCallbackTest, RefusalsChangeNothingThenAFormPostSignsIn) {
  uint16_t port = start_server(kState, std::chrono::seconds(60));
  const std::string json = "Content-Type: application/json";
  const std::string form = "Content-Type: application/x-www-form-urlencoded; charset=UTF-8";
  const std::string form_body = "payload=" + support::form_urlencode(payload(kState));
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  // An empty status marks a peer that hangs up rather than reading. In the repeated-member case,
  // inserting at index 1 puts "state":"x", right after the opening brace, so the body names state
  // twice.
  const std::vector<Case> cases = {
      {"preflight from elsewhere", "OPTIONS /tavo-work-auth HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET", "GET /tavo-work-auth HTTP/1.1\r\n" + trusted() + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"lower-case method", post("/tavo-work-auth", {trusted(), json}, payload(kState)).replace(0, 4, "post"),
       "HTTP/1.1 403 Forbidden"},
      {"query after the path", post("/tavo-work-auth?x=1", {trusted(), json}, payload(kState)),
       "HTTP/1.1 403 Forbidden"},
      {"other origin", post("/tavo-work-auth", {"Origin: https://evil.example", json}, payload(kState)),
       "HTTP/1.1 403 Forbidden"},
      {"JSON without an origin", post("/tavo-work-auth", {json}, payload(kState)), "HTTP/1.1 403 Forbidden"},
      {"form from another origin", post("/tavo-work-auth", {"Origin: https://evil.example", form}, form_body),
       "HTTP/1.1 403 Forbidden"},
      {"no header lines", "POST /tavo-work-auth HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"plain text", post("/tavo-work-auth", {trusted(), "Content-Type: text/plain"}, payload(kState)),
       "HTTP/1.1 400 Bad Request"},
      {"form without payload", post("/tavo-work-auth", {"Origin: null", form}, "state=" + kState),
       "HTTP/1.1 400 Bad Request"},
      {"payload not JSON", post("/tavo-work-auth", {form}, "payload=%7B"), "HTTP/1.1 400 Bad Request"},
      {"nested 600 deep", post("/tavo-work-auth", {trusted(), json}, std::string(600, '[') + std::string(600, ']')),
       "HTTP/1.1 400 Bad Request"},
      {"member repeated",
       post("/tavo-work-auth", {trusted(), json}, payload(kState).replace(1, 0, "\"state\":\"x\",")),
       "HTTP/1.1 400 Bad Request"},
      {"wrong state", post("/tavo-work-auth", {trusted(), json}, payload(std::string(64, 'e'))),
       "HTTP/1.1 403 Forbidden"},
      {"short access token", post("/tavo-work-auth", {trusted(), json}, payload(kState, kToken23)),
       "HTTP/1.1 403 Forbidden"},
      {"short refresh token", post("/tavo-work-auth", {trusted(), json}, payload(kState, kToken24, kToken23)),
       "HTTP/1.1 403 Forbidden"},
      {"body over the limit",
       "POST /tavo-work-auth HTTP/1.1\r\n" + trusted() + "\r\n" + json + "\r\nContent-Length: 49153\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"closes early", post("/tavo-work-auth", {trusted(), json}, payload(kState)).substr(0, 120), ""},
      // Only LF LF: never a complete header block, so the receive time-out answers.
      {"silent client", "POST /tavo-work-auth HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request"},
      {"binary garbage", std::string("\x00\xFF\r\n\xC3\x28: x\r\n\r\n", 13), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status.empty()) {
      // The peer hangs up before its body is complete: a fault answer it never reads.
      int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    auto answer = round_trip(port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << answer;
    // Refusals carry the service origin in Access-Control-Allow-Origin too, so the service's page
    // can read them.
    EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: " + service_.origin() + "\r\n"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":false}")) << answer;
    // No refusal may leave a session file or raise the generation, which stays 0 until a sign-in
    // or a sign-out.
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(state().generation, 0u);
  }

  // A preflight from the account service.
  auto preflight = round_trip(port, "OPTIONS /anything HTTP/1.1\r\n" + trusted() + "\r\n\r\n");
  // A trusted preflight is answered byte for byte even on an unrelated path, with an empty body
  // and the connection closed.
  EXPECT_EQ(preflight, fmt::format("HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\n"
                                   "Content-Length: 0\r\nAccess-Control-Allow-Origin: {}\r\n"
                                   "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                                   "Access-Control-Allow-Headers: Content-Type\r\n"
                                   "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n"
                                   "Connection: close\r\n\r\n",
                                   service_.origin()));

  // A plain form post, its origin hidden, later payload pairs ignored.
  auto answer = round_trip(port, post("/tavo-work-auth", {"Origin: null", form},
                                    form_body + "&payload=" + support::form_urlencode(payload("later"))));
  // The request carried Origin: null and a second payload pair whose state is "later"; a 200 shows
  // that the first pair was the one read.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(answer.find("<title>Tavo Rizo 登录成功</title>"), std::string::npos);
  EXPECT_EQ(answer.find("<script"), std::string::npos);
  // The server ends after a success, so joining it here waits until the sign-in's effects are in
  // place before they are checked.
  server_.join();

  auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->refresh_token, "refresh-token-of-24-bytes");
  EXPECT_EQ(session->user, (AccountUser{"u-7", "u7@example.com", "Ada", std::nullopt}));
  // The payload's access token is what valid_token now returns, and the generation rose from 0 to
  // 1.
  EXPECT_EQ(state().valid_token(std::chrono::steady_clock::now()), kToken24);
  EXPECT_EQ(state().generation, 1u);
  EXPECT_FALSE(state().login_pending());
  // Exactly one device record reaches the fake service, flagged as a launch.
  ASSERT_EQ(service_.requests("/api/desktop/device").size(), 1u);
  EXPECT_EQ(Json::parse(service_.requests("/api/desktop/device")[0].body)["recordLaunch"], true);
  EXPECT_EQ(gateway_syncs_, 1);
  // Window calls on main other than eval, in order: shown, unminimized, then focused.
  std::vector<std::string> raised;
  for (const auto& call : app_.calls())
    if (call.label == "main" && call.op != "eval") raised.push_back(call.op);
  EXPECT_EQ(raised, (std::vector<std::string>{"show", "unminimize", "focus"}));
  auto evals = app_.calls_of("eval");
  // Two evals for the success, the first telling the UI that the user is signed in and nothing is
  // pending.
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_NE(evals[0].detail.find(R"("signedIn":true,"loginPending":false)"), std::string::npos);

  // A second callback after the success finds the port closed.
  EXPECT_EQ(round_trip(port, post("/tavo-work-auth", {trusted(), json}, payload(kState))), "");
}

// account_logout raises the generation to 1 after the server took its snapshot of 0, so the
// callback is answered 409 and neither a file nor a token is left.
TEST_F(LoginCallbackTest, ACallbackAfterSignOutOrWithAnEarlierSignInsStateChangesNothing) {
  uint16_t port = start_server();
  ASSERT_TRUE(account_logout(app_));
  auto answer = round_trip(port, post("/tavo-work-auth", {trusted(), "Content-Type: application/json"}, payload(kState)));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 409 Conflict");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(state().generation, 1u);
  EXPECT_FALSE(state().valid_token(std::chrono::steady_clock::now()));
}

// The server expects 64 'f' characters but the payload carries kState, so the 403 leaves the
// session stored beforehand untouched.
TEST_F(LoginCallbackTest, TheStateOfAnEarlierSignInIsRefused) {
  store(session_of("kept-refresh"));
  uint16_t port = start_server(std::string(64, 'f'));
  auto answer = round_trip(port, post("/tavo-work-auth", {trusted(), "Content-Type: application/json"}, payload(kState)));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(stored()->refresh_token, "kept-refresh");
}

// The second sign-in begins before the first server's 300 ms run out, so that server's ending must
// not clear the pending flag, which by then belongs to the second sign-in.
TEST_F(LoginCallbackTest, AServerOutlivingItsSignInLeavesTheNextSignInPending) {
  // Sign in, sign out, sign in again: the first server ends while the second serves.
  start_server(kState, std::chrono::milliseconds(300));
  ASSERT_TRUE(account_logout(app_));
  const std::string second_state(64, '2');
  uint16_t second_port = 0;
  // Kept apart from server_, which still holds the first server; it is joined after its answer
  // arrives.
  std::thread second(run_login_callback_server, begin_sign_in(second_state, std::chrono::seconds(60), second_port));
  server_.join();
  EXPECT_TRUE(state().login_pending());

  auto answer = round_trip(second_port, post("/tavo-work-auth", {trusted(), "Content-Type: application/json"},
                                             payload(second_state)));
  second.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_FALSE(state().login_pending());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->user.id, "u-7");
}

// With no request at all, the 300 ms deadline ends the sign-in: pending is cleared and told
// through two evals, with no focus, no gateway sync, no file and the port closed.
TEST_F(LoginCallbackTest, WithoutACallbackTheServerStopsAtItsDeadline) {
  uint16_t port = start_server(kState, std::chrono::milliseconds(300));
  server_.join();
  EXPECT_FALSE(state().login_pending());
  EXPECT_EQ(app_.calls_of("eval").size(), 2u);
  EXPECT_TRUE(app_.calls_of("focus").empty());
  EXPECT_EQ(gateway_syncs_, 0);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_FALSE(loopback_port_open(port));
}

class AccountLoginTest : public LoginCallbackTest {
 protected:
  // path_guard_ is built after the base fixtures, so dir_ already exists; bin goes ahead of
  // /usr/bin and /bin so a program placed there is found first.
  AccountLoginTest() : path_guard_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    // put_browser_stub is given bin and opened_file; opened_url reads the address back from that
    // file.
    account_testing::put_browser_stub(dir_.path() / "bin", opened_file());
  }
  std::filesystem::path opened_file() const { return dir_.path() / "opened-url"; }
  std::string opened_url() { return account_testing::wait_for_text(opened_file()); }

  testing_support::EnvVarGuard path_guard_;
};

TEST_F(AccountLoginTest, OpensTheLoginPageAndAJsonCallbackFromTheServiceSignsIn) {
  // While this sign-in is pending, a second call fails with an error instead of starting another.
  ASSERT_TRUE(account_login(app_));
  EXPECT_TRUE(state().login_pending());
  auto evals = app_.calls_of("eval");
  ASSERT_EQ(evals.size(), 2u);
  EXPECT_NE(evals[0].detail.find(R"("signedIn":false,"loginPending":true,"user":null)"), std::string::npos);
  EXPECT_EQ(account_login(app_).error(), "登录页面已经打开");

  std::smatch m;
  std::string url = opened_url();
  ASSERT_TRUE(std::regex_match(url, m,
                               std::regex(R"((.*)/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Ftavo-work-auth)"
                                          R"(&state=([0-9a-f]{64}))")))
      << url;
  EXPECT_EQ(m[1].str(), service_.origin());
  uint16_t port = static_cast<uint16_t>(std::stoi(m[2].str()));
  std::string login_state = m[3].str();

  // The JSON body has a leading space and a trailing newline, which the server still accepts.
  auto answer = round_trip(port, post("/tavo-work-auth", {trusted(), "Content-Type: application/json"},
                                    " " + payload(login_state) + "\n"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  // The server thread is done once it notified and closed its port.
  for (int i = 0; i < 400 && (app_.calls_of("eval").size() < 4 || loopback_port_open(port)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The wait above allows at most 400 × 25 ms = 10 s; four evals means the two from starting plus
  // the two from the success.
  EXPECT_FALSE(loopback_port_open(port));
  EXPECT_FALSE(state().login_pending());
  auto status = account_status_json(account_status(app_));
  EXPECT_EQ(status["user"]["id"], "u-7");
  EXPECT_EQ(status["signedIn"], true);
}

// No browser opens: the sign-in goes on, the text gives its whole address,
// asking again gives it again, and a browser opened on it by hand signs in.
TEST_F(AccountLoginTest, WithoutABrowserTheTextGivesTheWholeAddressAndItsCallbackSignsIn) {
  struct Case {
    const char* name;
    const char* opener_exit;  // none: no xdg-open at all
    const char* detail;
  };
  // Each case removes or breaks xdg-open in its own way and gives the detail the error text must
  // start with after the prefix.
  const Case cases[] = {
      {"no opener", nullptr, "No such file or directory"},
      {"no browser found", "exit 3", "xdg-open exit status: 3"},
      {"killed", "kill -9 $$", "xdg-open signal: 9"},
  };
  const std::string by_hand = "；请在浏览器中打开以下地址完成登录：";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir bin;
    // kill -9 $$ makes the script kill its own shell, so the opener ends by signal 9 rather than
    // by an exit status.
    if (c.opener_exit) {
      account_testing::write_text(bin.path() / "xdg-open", std::string("#!/bin/sh\n") + c.opener_exit + "\n");
      std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    }
    // In the no-opener case PATH holds only the empty bin, so no xdg-open is found anywhere;
    // failing_path, declared after bin, restores PATH before bin is removed at the end of the
    // case.
    testing_support::EnvVarGuard failing_path("PATH", bin.path().string() + (c.opener_exit ? ":/usr/bin:/bin" : ""));
    // Cleared so each case counts only its own evals.
    app_.clear_calls();

    auto failed = account_login(app_);
    ASSERT_FALSE(failed);
    const std::string& text = failed.error();
    EXPECT_TRUE(text.starts_with(std::string("打开登录页面失败: ") + c.detail)) << text;
    size_t at = text.find(by_hand);
    ASSERT_NE(at, std::string::npos) << text;
    // Everything after the marker is taken as the address, so the regex fails if anything follows
    // it in the text.
    std::string url = text.substr(at + by_hand.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m,
                                 std::regex(R"((.*)/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Ftavo-work-auth)"
                                            R"(&state=([0-9a-f]{64}))")))
        << url;
    EXPECT_EQ(m[1].str(), service_.origin());
    EXPECT_TRUE(state().login_pending());
    // Both windows heard that a sign-in is pending.
    auto evals = app_.calls_of("eval");
    ASSERT_EQ(evals.size(), 2u);
    for (const auto& eval : evals) EXPECT_NE(eval.detail.find(R"("loginPending":true)"), std::string::npos);

    // Asked again while it waits: the same address, no second sign-in.
    auto again = account_login(app_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), text);

    uint16_t port = static_cast<uint16_t>(std::stoi(m[2].str()));
    auto answer = round_trip(port, post("/tavo-work-auth", {trusted(), "Content-Type: application/json"}, payload(m[3])));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    // Up to 10 s for the success to clear the pending flag and close the port, before the next
    // case signs in anew.
    for (int i = 0; i < 400 && (state().login_pending() || loopback_port_open(port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(state().login_pending());
    EXPECT_EQ(account_status_json(account_status(app_))["signedIn"], true);
  }
}

// The callback goes in as one percent-encoded query value before state; an origin without a scheme
// is an error, and each new state is 64 lower-case hex characters that differ between calls.
TEST(LoginPageUrl, CarriesTheCallbackAndTheStateInThisOrder) {
  EXPECT_EQ(login_page_url("https://account.example.com", 5123, kState),
            "https://account.example.com/login?callback=http%3A%2F%2F127.0.0.1%3A5123%2Ftavo-work-auth&state=" +
                kState);
  auto bad = login_page_url("no scheme", 1, kState);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("登录地址无效: ")) << bad.error();
  auto state = new_login_state();
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(state, new_login_state());
}

}  // namespace
}  // namespace account
