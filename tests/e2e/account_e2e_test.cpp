// Browser sign-in in the real binary: the harness page starts it through the
// page bridge, the test posts the result as the account service's login page
// would, and both windows learn that the account changed.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_account_service.h"
#include "support/head_flooders.h"
#include "support/loopback_client.h"
#include "support/text_files.h"
#include "loopback_servers.h"
#include "tavo_app_session.h"

namespace {

using namespace std::chrono_literals;
using support::Json;

// Member order of a script's result is the browser's: compare as plain JSON.
using e2e::plain;

// Records every account-changed event the window's page receives.
const char* kListen =
    "window.__accountEvents = [];"
    "window.addEventListener('tavo-work-account-changed', e => window.__accountEvents.push(e.detail));"
    "return true;";

// An xdg-open that writes the address it is given, whole, to the returned path.
std::filesystem::path record_opened_address(const e2e::TavoHome& home) {
  auto opened = home.root() / "opened-url";
  home.put_tool("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened.string() + ".part\"\nmv \"" +
                                opened.string() + ".part\" \"" + opened.string() + "\"\n");
  return opened;
}

// The app in `home`, signing in at `service`, its harness page loaded.
void start_with_account_service(const e2e::TavoHome& home, const testing_support::FakeAccountService& service,
                                std::unique_ptr<e2e::Session>& session) {
  auto options = home.options();
  options.env.emplace_back("TAVO_ACCOUNT_ORIGIN", service.origin());
  auto started = e2e::Session::start(options);
  ASSERT_TRUE(started) << started.error();
  session = std::move(*started);
  ASSERT_TRUE(e2e::wait_for_harness_page(*session));
}

TEST(AccountE2E, BrowserSignInFromTheHarnessPageReachesBothWindows) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::FakeAccountService service;
  e2e::TavoHome home;
  auto opened = record_opened_address(home);
  std::unique_ptr<e2e::Session> session;
  ASSERT_NO_FATAL_FAILURE(start_with_account_service(home, service, session));
  auto& s = *session;
  auto main_handle = s.window_handle();
  ASSERT_TRUE(main_handle);

  ASSERT_TRUE(e2e::switch_to_page(s, "tavo://localhost/gateway-media/"));
  ASSERT_TRUE(s.execute(kListen));
  ASSERT_TRUE(s.switch_to_window(*main_handle));
  ASSERT_TRUE(s.execute(kListen));

  auto signed_out = e2e::invoke_from_page(s, "account_status", Json::object());
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ(plain(*signed_out),
            nlohmann::json::parse(R"({"value":{"signedIn":false,"loginPending":false,"user":null}})"));

  auto login = e2e::invoke_from_page(s, "account_login", Json::object());
  ASSERT_TRUE(login) << login.error();
  ASSERT_EQ(plain(*login), nlohmann::json::parse(R"({"value":null})"));

  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    url = e2e::read_text(opened);
    if (url.empty()) std::this_thread::sleep_for(50ms);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(.*/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+))"
                                                  R"(%2Ftavo-work-auth&state=([0-9a-f]{64}))")))
      << url;
  auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
  std::string state = m[2].str();

  // The login page's cross-origin post: a preflight, then the JSON result.
  auto preflight = testing_support::loopback_round_trip(port, fmt::format("OPTIONS /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                                  "Access-Control-Request-Method: POST\r\n\r\n",
                                                  service.origin()));
  EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204 No Content\r\n")) << preflight;
  std::string body = Json{{"state", state},
                          {"accessToken", "access-token-from-the-service"},
                          {"refreshToken", "refresh-token-from-the-service"},
                          {"user", {{"id", "u-42"}, {"email", "ada@example.com"}, {"name", "Ada"}, {"avatarUrl", nullptr}}}}
                         .dump();
  auto answer = testing_support::loopback_round_trip(port, fmt::format("POST /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                               "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                               service.origin(), body.size(), body));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("登录成功"), std::string::npos);

  const nlohmann::json user = nlohmann::json::parse(
      R"({"id":"u-42","email":"ada@example.com","name":"Ada","avatarUrl":null})");
  auto status = s.wait_for(
      "return window.__accountEvents.some(d => d.signedIn && !d.loginPending) ? window.__accountEvents : null;",
      10s);
  ASSERT_TRUE(status) << status.error();
  auto now = e2e::invoke_from_page(s, "account_status", Json::object());
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(plain(*now)["value"], (nlohmann::json{{"signedIn", true}, {"loginPending", false}, {"user", user}}));

  // The hidden media window heard the sign-in start and end too.
  ASSERT_TRUE(e2e::switch_to_page(s, "tavo://localhost/gateway-media/"));
  auto media_events = s.wait_for(
      "return window.__accountEvents.some(d => d.signedIn && !d.loginPending) ? window.__accountEvents : null;", 10s);
  ASSERT_TRUE(media_events) << media_events.error();
  auto events = plain(*media_events);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (nlohmann::json{{"signedIn", false}, {"loginPending", true}, {"user", nullptr}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"signedIn", true}, {"loginPending", false}, {"user", user}}));

  // The device was registered with the new token, and the session stored owner-only.
  ASSERT_TRUE(service.wait_for_requests("/api/desktop/device", 1));
  EXPECT_EQ(service.requests("/api/desktop/device")[0].header("Authorization"),
            "Bearer access-token-from-the-service");
  auto session_file = home.data() / "com.tavowork.mac" / "account-session.json";
  EXPECT_EQ(e2e::read_text(session_file),
            R"({"refreshToken":"refresh-token-from-the-service","user":{"id":"u-42","email":"ada@example.com",)"
            R"("name":"Ada","avatarUrl":null}})");
}

// The sign-in address a failed opener's text gives; its groups are the
// service's origin, the callback port and the state.
std::smatch sign_in_address(const std::string& text, std::string& url) {
  const std::string by_hand = "；请在浏览器中打开以下地址完成登录：";
  std::smatch m;
  size_t at = text.find(by_hand);
  if (at == std::string::npos) return m;
  url = text.substr(at + by_hand.size());
  std::regex_match(url, m, std::regex(R"((.*)/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+))"
                                      R"(%2Ftavo-work-auth&state=([0-9a-f]{64}))"));
  return m;
}

// Posts the account service's sign-in result to the callback the address names.
std::string post_sign_in(const testing_support::FakeAccountService& service, const std::smatch& m,
                         const char* user_id) {
  std::string body = Json{{"state", m[3].str()},
                          {"accessToken", "access-token-from-the-service"},
                          {"refreshToken", "refresh-token-from-the-service"},
                          {"user", {{"id", user_id}, {"email", "bo@example.com"}, {"name", "Bo"}, {"avatarUrl", nullptr}}}}
                         .dump();
  auto port = static_cast<uint16_t>(std::stoi(m[2].str()));
  return testing_support::loopback_round_trip(
      port, fmt::format("POST /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        service.origin(), body.size(), body));
}

// No browser opens, whether the opener fails or is missing: the sign-in
// stays pending, the command's text gives its whole address (asked again, the
// same), and the login page's post to that address signs the user in.
TEST(AccountE2E, WithoutABrowserTheAddressOpenedByHandSignsIn) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool has_opener;  // one that finds no browser; else none on PATH
    const char* detail;
  };
  const Case cases[] = {
      {"failing opener", true, "xdg-open exit status: 3"},
      {"no opener", false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeAccountService service;
    e2e::TavoHome home;
    if (c.has_opener) home.put_tool("xdg-open", "#!/bin/sh\nexit 3\n");
    auto options = home.options();
    options.env.emplace_back("TAVO_ACCOUNT_ORIGIN", service.origin());
    if (!c.has_opener)
      for (auto& [name, value] : options.env)
        if (name == "PATH") value = home.bin().string();
    auto started = e2e::Session::start(options);
    ASSERT_TRUE(started) << started.error();
    auto& s = **started;
    ASSERT_TRUE(e2e::wait_for_harness_page(s));

    auto login = e2e::invoke_from_page(s, "account_login", Json::object());
    ASSERT_TRUE(login) << login.error();
    std::string text = plain(*login).value("error", "");
    EXPECT_TRUE(text.starts_with(std::string("打开登录页面失败: ") + c.detail)) << text;
    std::string url;
    std::smatch m = sign_in_address(text, url);
    ASSERT_FALSE(m.empty()) << text;
    EXPECT_EQ(m[1].str(), service.origin());
    auto pending = e2e::invoke_from_page(s, "account_status", Json::object());
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(plain(*pending)["value"]["loginPending"], true);
    auto again = e2e::invoke_from_page(s, "account_login", Json::object());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(plain(*again), (nlohmann::json{{"error", text}}));

    auto answer = post_sign_in(service, m, "u-9");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    nlohmann::json status;
    for (int i = 0; i < 100; ++i) {
      auto now = e2e::invoke_from_page(s, "account_status", Json::object());
      if (now) status = plain(*now)["value"];
      if (status.value("signedIn", false) && !status.value("loginPending", true)) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status.value("signedIn", false), true) << status;
    EXPECT_EQ(status.value("loginPending", true), false) << status;
    EXPECT_EQ(status["user"]["id"], "u-9");
  }
}

// The process that listens on the loopback port: the socket's inode in the
// kernel's TCP table, found among the processes' descriptors.
pid_t pid_listening_on(uint16_t port) {
  std::string inode;
  std::istringstream table(e2e::read_text("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (state == "0A" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) inode = node;
  }
  if (inode.empty()) return -1;
  const std::string link = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code read_error;
      if (std::filesystem::read_symlink(fd.path(), read_error).string() == link) return std::stoi(name);
    }
  }
  return -1;
}

// Another local program, with no secret, keeps the sign-in callback's port
// full of connections that send only a head (a wrong path, an announced
// body that never comes), half a head or nothing, beyond the callback
// server's share under a desktop's descriptor limit: the login page's
// callback, preflight and post, sent at once or a moment after each
// connect, still signs the app in, every time.
TEST(AccountE2E, HeadOnlyFloodsNeverKeepTheBrowsersCallbackOut) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::FakeAccountService service;
  e2e::TavoHome home;
  auto opened = record_opened_address(home);
  std::unique_ptr<e2e::Session> session;
  ASSERT_NO_FATAL_FAILURE(start_with_account_service(home, service, session));
  auto& s = *session;

  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 4096\r\n\r\n",
      "GET /tavo-work-auth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "",
  };
  bool limited = false;
  for (int trial = 0; trial < 6; ++trial) {
    const auto send_after = trial % 2 ? 20ms : 0ms;
    SCOPED_TRACE(fmt::format("trial {}, sent {} ms after the connect", trial, send_after.count()));
    std::filesystem::remove(opened);
    auto login = e2e::invoke_from_page(s, "account_login", Json::object());
    ASSERT_TRUE(login) << login.error();
    ASSERT_EQ(plain(*login), nlohmann::json::parse(R"({"value":null})"));
    std::string url;
    ASSERT_TRUE(e2e::poll_until([&] { return !(url = e2e::read_text(opened)).empty(); }, 10s));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(.*/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+))"
                                                    R"(%2Ftavo-work-auth&state=([0-9a-f]{64}))")))
        << url;
    const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
    if (!limited) {
      // A desktop session's descriptor limit: the callback server's share is small.
      const pid_t app = pid_listening_on(port);
      ASSERT_GT(app, 0);
      rlimit limit{};
      ASSERT_EQ(::prlimit(app, RLIMIT_NOFILE, nullptr, &limit), 0);
      limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
      ASSERT_EQ(::prlimit(app, RLIMIT_NOFILE, &limit, nullptr), 0);
      limited = true;
    }

    // Two flooders, each holding up to 300 connections and closing its oldest beyond.
    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    for (int f = 0; f < 2; ++f)
      floods.emplace_back([&stop, &heads, port, f] {
        std::deque<int> held;
        for (size_t round = 0; !stop.load() && round < 20000; ++round) {
          int fd = testing_support::connect_loopback(port);
          if (fd >= 0) {
            const std::string& head = heads[(round + static_cast<size_t>(f)) % std::size(heads)];
            if (!head.empty()) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            held.push_back(fd);
          }
          if (held.size() > 300) {
            ::close(held.front());
            held.pop_front();
          }
          std::this_thread::sleep_for(1ms);
        }
        for (int fd : held) ::close(fd);
      });
    std::this_thread::sleep_for(1s);  // the share is full

    const std::string user = fmt::format("u-{}", trial);
    std::string body = Json{{"state", m[2].str()},
                            {"accessToken", "access-token-from-the-service"},
                            {"refreshToken", "refresh-token-from-the-service"},
                            {"user", {{"id", user}, {"email", "ada@example.com"}, {"name", "Ada"}, {"avatarUrl", nullptr}}}}
                           .dump();
    EXPECT_EQ(e2e::status_after(port, fmt::format("OPTIONS /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                                  "Access-Control-Request-Method: POST\r\n\r\n",
                                                  service.origin()),
                                  10s, send_after),
              "HTTP/1.1 204 No Content");
    EXPECT_EQ(e2e::status_after(port, fmt::format("POST /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                  service.origin(), body.size(), body),
                                  10s, send_after),
              "HTTP/1.1 200 OK");
    stop = true;
    for (auto& t : floods) t.join();

    nlohmann::json status;
    e2e::poll_until(
        [&] {
          auto now = e2e::invoke_from_page(s, "account_status", Json::object());
          if (now) status = plain(*now)["value"];
          return status.value("signedIn", false) && !status.value("loginPending", true);
        },
        10s);
    EXPECT_EQ(status["user"]["id"], user) << status;
    EXPECT_EQ(status.value("loginPending", true), false) << status;
  }
}

// Another local program, with no secret, floods the pending sign-in's
// callback from two processes with heads of a form post to its path without
// an Origin whose body never comes, at the app's own raised descriptor
// limit: heads of ten thousand tiny lines (some 1.1 MB each once parsed)
// and heads the server admits, of ninety long lines. The login page's
// preflight and post still sign the app in.
TEST(AccountE2E, ManyLineAndLongHeadFloodsNeverKeepTheBrowsersCallbackOut) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::FakeAccountService service;
  e2e::TavoHome home;
  auto opened = record_opened_address(home);
  std::unique_ptr<e2e::Session> session;
  ASSERT_NO_FATAL_FAILURE(start_with_account_service(home, service, session));
  auto& s = *session;

  auto login = e2e::invoke_from_page(s, "account_login", Json::object());
  ASSERT_TRUE(login) << login.error();
  std::string url;
  ASSERT_TRUE(e2e::poll_until([&] { return !(url = e2e::read_text(opened)).empty(); }, 10s));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(.*/login\?callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+))"
                                                  R"(%2Ftavo-work-auth&state=([0-9a-f]{64}))")))
      << url;
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
  {
    testing_support::HeadFlooders flooders(HEAD_FLOODER_PATH, port, 2, "/tavo-work-auth");
    ASSERT_EQ(flooders.running(), 2u);
    std::this_thread::sleep_for(2s);  // each holds up to 300 connections

    std::string body = Json{{"state", m[2].str()},
                            {"accessToken", "access-token-from-the-service"},
                            {"refreshToken", "refresh-token-from-the-service"},
                            {"user", {{"id", "u-11"}, {"email", "ada@example.com"}, {"name", "Ada"}, {"avatarUrl", nullptr}}}}
                           .dump();
    EXPECT_EQ(e2e::status_after(port, fmt::format("OPTIONS /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                                  "Access-Control-Request-Method: POST\r\n\r\n",
                                                  service.origin()),
                                  10s),
              "HTTP/1.1 204 No Content");
    EXPECT_EQ(e2e::status_after(port, fmt::format("POST /tavo-work-auth HTTP/1.1\r\nOrigin: {}\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                  service.origin(), body.size(), body),
                                  10s),
              "HTTP/1.1 200 OK");
  }
  nlohmann::json status;
  e2e::poll_until(
      [&] {
        auto now = e2e::invoke_from_page(s, "account_status", Json::object());
        if (now) status = plain(*now)["value"];
        return status.value("signedIn", false) && !status.value("loginPending", true);
      },
      10s);
  EXPECT_EQ(status["user"]["id"], "u-11") << status;
  EXPECT_EQ(status.value("loginPending", true), false) << status;
}

}  // namespace

// An opener that fails only after the sign-in stopped waiting for it (xdg-open
// still looking for a browser after 5 s): the next attempt gives the whole
// address, never "登录页面已经打开" for a browser that never opened.
TEST(AccountE2E, AnOpenerThatFailsLateStillGivesTheAddress) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::FakeAccountService service;
  e2e::TavoHome home;
  auto gate = home.root() / "opener-may-fail";
  auto started_mark = home.root() / "opener-started";
  // Fails once the test lets it, well after the sign-in's settle time; bounded,
  // so a failed test leaves no opener behind.
  home.put_tool("xdg-open", "#!/bin/sh\n: > '" + started_mark.string() + "'\ni=0\nwhile [ ! -e '" + gate.string() +
                                "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexit 3\n");
  std::unique_ptr<e2e::Session> session;
  ASSERT_NO_FATAL_FAILURE(start_with_account_service(home, service, session));
  auto& s = *session;

  // The opener is still running when the settle time ends: counted as opened.
  auto login = e2e::invoke_from_page(s, "account_login", Json::object());
  ASSERT_TRUE(login) << login.error();
  ASSERT_EQ(plain(*login), nlohmann::json::parse(R"({"value":null})"));
  ASSERT_TRUE(std::filesystem::exists(started_mark));
  auto meanwhile = e2e::invoke_from_page(s, "account_login", Json::object());
  ASSERT_TRUE(meanwhile) << meanwhile.error();
  EXPECT_EQ(plain(*meanwhile), (nlohmann::json{{"error", "登录页面已经打开"}}));

  testing_support::write_text(gate, "");
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    auto again = e2e::invoke_from_page(s, "account_login", Json::object());
    ASSERT_TRUE(again) << again.error();
    text = plain(*again).value("error", "");
    if (text != "登录页面已经打开") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(text.starts_with("打开登录页面失败: xdg-open exit status: 3")) << text;
  std::string url;
  std::smatch m = sign_in_address(text, url);
  ASSERT_FALSE(m.empty()) << text;
  EXPECT_EQ(m[1].str(), service.origin());
  // Asked again, the same address: the one sign-in still pending.
  auto repeat = e2e::invoke_from_page(s, "account_login", Json::object());
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(plain(*repeat), (nlohmann::json{{"error", text}}));

  // That address signs in.
  auto answer = post_sign_in(service, m, "u-7");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}
