// Signing the main window in to a running harness, and the start-page error.
#include "zel_server/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "platform/api/quitting.h"
#include "support/fake_app.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "zel_server/harness_test_support.h"
#include "zel_server/options.h"

namespace zel_server {
namespace {

using testing_support::FakeApp;
using testing_support::TempDir;

// A fake harness started directly, with its announced address.
struct RunningFake {
  // Holds a positive pid only after a successful spawn, which the destructor checks before
  // killing.
  support::Child child;
  // Port and query parsed from the fake's ready line; stays default-constructed when no line could
  // be parsed.
  ReadyAddress address;
  // Path of the file the fake writes its record to, read back by requests().
  std::string record;

  // Kills with SIGKILL and reaps the child, so no fake outlives its test even when an assertion
  // returned early.
  ~RunningFake() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      support::wait_child(child);
      child.close_pipes();
    }
  }
  // Each "request" entry is one HTTP request the fake received, so the count shows how often a
  // sign-in was attempted.
  std::vector<std::string> requests() const { return zel_test::record_values(record, "request"); }
};

// Starts the fake on port 0 in the chosen mode, then reads its stdout until a whole line beginning
// at "zel web: " has arrived and parses it as the ready address. Failures are recorded with
// EXPECT, so the caller still gets an object whose destructor cleans up.
std::unique_ptr<RunningFake> start_fake(const TempDir& dir, const std::string& mode) {
  auto fake = std::make_unique<RunningFake>();
  fake->record = (dir / "record").string();
  support::ProcessSpec spec;
  spec.program = zel_test::fake_harness_path();
  spec.args = {"web", "--no-open", "--port", "0"};
  spec.env_set = {{"FAKE_HARNESS_MODE", mode}, {"FAKE_HARNESS_RECORD", fake->record}, {"FAKE_HARNESS_LIFETIME", "30"}};
  spec.pipe_stdout = true;
  auto child = support::spawn_process(spec);
  EXPECT_TRUE(child);
  fake->child = *child;
  std::string out;
  char buf[512];
  // A line split across reads keeps accumulating in out until both the marker and a newline after
  // it are present.
  while (out.find("zel web: ") == std::string::npos || out.find('\n', out.find("zel web: ")) == std::string::npos) {
    ssize_t n = ::read(fake->child.stdout_fd, buf, sizeof buf);
    // End of stream or a read error ends the wait; the EXPECTs below then show what was read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  auto at = out.find("zel web: ");
  EXPECT_NE(at, std::string::npos) << out;
  // The substring runs from the marker up to, but not including, the newline.
  auto address = parse_ready_line(out.substr(at, out.find('\n', at) - at));
  EXPECT_TRUE(address) << out;
  if (address) fake->address = *address;
  return fake;
}

// Decodes the text sent to the start page from the single eval on the main window, or gives none
// when nothing was evaluated; more than one eval fails the test.
std::optional<std::string> reported_error(const FakeApp& app) {
  auto evals = app.calls_of("eval");
  if (evals.empty()) return std::nullopt;
  EXPECT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].label, "main");
  return zel_test::startup_error_of(evals[0].detail);
}

// The start page's heading the report chose; none for the page's own.
std::optional<std::string> reported_heading(const FakeApp& app) {
  auto evals = app.calls_of("eval");
  return evals.empty() ? std::nullopt : zel_test::startup_heading_of(evals[0].detail);
}

// After sign-in the calls must be exactly rules, cookie and navigate, in that order, and the
// navigation goes to the bare root of the announced port with the query dropped.
TEST(OpenHarnessPage, SignsInWithTheTokenThenShowsTheAddressWithoutQuery) {
  TempDir dir;
  auto fake = start_fake(dir, "ok");
  // A proxy that would swallow the request must be ignored.
  zel_test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  // Both the lower-case and the upper-case proxy variable are set, so a request following either
  // convention would be lost.
  zel_test::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  FakeApp app;

  open_harness_page(app, fake->address);

  auto calls = app.calls();
  // A fourth call would be the eval of an error report.
  ASSERT_EQ(calls.size(), 3u) << "no error reported";
  EXPECT_EQ(calls[0].op, "rules") << "the page rules are in place before the session is stored";
  EXPECT_EQ(calls[1].op, "cookie");
  EXPECT_EQ(calls[1].label, "main");
  EXPECT_EQ(calls[2].op, "navigate");
  EXPECT_EQ(calls[2].label, "main");
  EXPECT_EQ(calls[2].detail, fmt::format("http://127.0.0.1:{}/", fake->address.port));
  ASSERT_EQ(app.cookies_.size(), 1u);
  const auto& cookie = app.cookies_[0];
  EXPECT_EQ(cookie.name, "zel_session");
  // The stored cookie is pinned to the loopback host and the root path, whatever the harness sent.
  EXPECT_EQ(cookie.domain, "127.0.0.1");
  EXPECT_EQ(cookie.path, "/");
  EXPECT_EQ(cookie.same_site, "Lax") << "the harness sent Strict";
  EXPECT_TRUE(cookie.http_only);
  EXPECT_FALSE(cookie.secure);
  // Exactly one request, the sign-in itself.
  EXPECT_EQ(fake->requests().size(), 1u);

  // The cookie that went to the web view is the harness's session.
  support::HttpRequest page;
  // Replays the stored cookie against the navigated URL with no proxy; the page body must show the
  // signed-in marker.
  page.url = calls[2].detail;
  page.no_proxy = true;
  page.headers = {{"Cookie", cookie.name + "=" + cookie.value}};
  auto answer = support::http_request(page);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->body.find("<div id=\"cookie-state\">signed-in</div>"), std::string::npos);
}

// Each mode makes the fake answer the sign-in differently. A case with an error expects exactly
// that text on the start page; a case without one expects a normal sign-in.
TEST(OpenHarnessPage, AnswersOfTheHarnessThatFailTheSignIn) {
  struct Case {
    std::string mode;
    std::optional<std::string> error;  // none: signed in
  };
  const Case cases[] = {
      {"auth-200", "zel 本地认证失败（HTTP 200）"},
      {"auth-302", "zel 本地认证失败（HTTP 302）"},
      {"auth-no-cookie", "zel 本地认证没有返回会话凭据"},
      {"auth-invalid-bytes", "zel 本地认证返回了无效会话凭据"},
      {"auth-unparsable", "无法解析 zel 本地认证会话"},
      {"auth-two-cookies", std::nullopt},
      {"auth-attributes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    auto fake = start_fake(dir, c.mode);
    FakeApp app;
    open_harness_page(app, fake->address);
    // This holds in the 302 mode too, so the redirect target is never requested.
    EXPECT_EQ(fake->requests().size(), 1u) << "a redirect is never followed";
    if (c.error) {
      EXPECT_EQ(reported_error(app), c.error);
      // reported_heading is none when the eval chose no heading of its own.
      EXPECT_FALSE(reported_heading(app)) << "a sign-in failure keeps the start page's heading";
      EXPECT_TRUE(app.calls_of("cookie").empty());
      EXPECT_TRUE(app.calls_of("navigate").empty());
      continue;
    }
    EXPECT_FALSE(reported_error(app));
    ASSERT_EQ(app.cookies_.size(), 1u);
    EXPECT_EQ(app.cookies_[0].name, "zel_session") << "only the first Set-Cookie counts";
    EXPECT_EQ(app.cookies_[0].domain, "127.0.0.1");
    EXPECT_EQ(app.cookies_[0].path, "/");
    EXPECT_EQ(app.cookies_[0].same_site, "Lax");
    // Only this mode sends Secure, HttpOnly, Max-Age and Expires; they are copied onto the stored
    // cookie, while domain, path and SameSite stay forced.
    if (c.mode == "auth-attributes") {
      EXPECT_TRUE(app.cookies_[0].secure);
      EXPECT_TRUE(app.cookies_[0].http_only);
      EXPECT_EQ(app.cookies_[0].max_age_seconds, 3600);
      EXPECT_EQ(app.cookies_[0].expires_unix, 2139722880);
    }
    EXPECT_EQ(app.calls_of("navigate").size(), 1u);
  }
}

// With an empty query the sign-in is skipped: there is no cookie call and no request, and the
// announced address with its path and fragment is opened directly.
TEST(OpenHarnessPage, AnAddressWithoutQueryIsShownAsItIs) {
  TempDir dir;
  auto fake = start_fake(dir, "ready-no-token");
  FakeApp app;
  open_harness_page(app, fake->address);
  auto calls = app.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "rules");
  EXPECT_EQ(calls[1].op, "navigate");
  EXPECT_EQ(calls[1].detail, fmt::format("http://127.0.0.1:{}/app#start", fake->address.port));
  EXPECT_TRUE(fake->requests().empty());
}

// Page rules that cannot be put in place: the harness is not asked for a
// session, none is stored, no page is shown, and the start page says why in
// the platform's own words.
TEST(OpenHarnessPage, WithoutThePageRulesNothingIsStoredOrShown) {
  const std::string why = "无法保存页面保护规则。为保护本地会话，没有打开 zel 页面。";
  // With or without a token, a failure of the rules must stop every later step.
  for (const char* mode : {"ok", "ready-no-token"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto fake = start_fake(dir, mode);
    FakeApp app;
    // fail_ops_ makes the named FakeApp operation fail with this text, which the start page must
    // then show unchanged.
    app.fail_ops_["rules"] = why;
    open_harness_page(app, fake->address);
    EXPECT_EQ(reported_error(app), why);
    // What failed is the rules, not the local service's start.
    EXPECT_EQ(reported_heading(app), std::string(kPageRulesHeading));
    EXPECT_TRUE(app.calls_of("cookie").empty());
    EXPECT_TRUE(app.cookies_.empty());
    EXPECT_TRUE(app.calls_of("navigate").empty());
    EXPECT_TRUE(fake->requests().empty()) << "the one-time token was spent";
  }
  // Cut short by a quit: nothing is shown either.
  FakeApp quitting;
  quitting.fail_ops_["rules"] = "应用正在退出。";
  // quit_begun is a global, so it is reset straight after the call to keep later tests unaffected.
  platform::quit_begun = true;
  open_harness_page(quitting, ReadyAddress{});
  platform::quit_begun = false;
  // Only the failed rules call happens; with a quit under way no error is evaluated on the page.
  EXPECT_EQ(quitting.calls().size(), 1u);
  EXPECT_FALSE(reported_error(quitting));
}

// Rejected are an empty query, an empty value, a second parameter, a name in another case or
// spelling, and a name with no '='. Accepted cases show that empty '&' segments are skipped and
// that a percent-escaped name or a '+' in the value still count.
TEST(OpenHarnessPage, QueriesThatAreNotOneTokenSendNoRequest) {
  // Nothing listens on this port: an accepted query ends in a connection error.
  uint16_t closed = testing_support::free_loopback_port();
  struct Case {
    std::string query;
    bool accepted;
  };
  const Case cases[] = {
      {"", false},          {"token=", false},      {"token=a&b=c", false}, {"Token=a", false},
      {"tok=a", false},     {"token", false},       {"&token=a&", true},     {"%74oken=a", true},
      {"token=a+b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeApp app;
    ReadyAddress address;
    address.port = closed;
    address.query = c.query;
    open_harness_page(app, address);
    auto error = reported_error(app);
    ASSERT_TRUE(error);
    // A rejected query gives the fixed unrecognized-address text without any connection. An
    // accepted one tries the closed port, so its error starts with the connection-failure prefix.
    if (c.accepted) EXPECT_TRUE(error->starts_with("连接 zel 本地认证服务失败: ")) << *error;
    else EXPECT_EQ(*error, "zel 返回了无法识别的本地认证地址");
  }
}

// The kernel completes handshakes into the backlog, but nothing ever reads or replies, so only the
// sign_in_timeout, shortened to 300 ms, ends the request.
TEST(OpenHarnessPage, GivesUpOnAHarnessThatNeverAnswers) {
  // Listening but never accepting: the request waits until its time limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port, which is read back with
  // getsockname.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // harness_options is process-wide, so the saved copy is restored right after the call, before
  // any assertion can return early.
  auto saved = harness_options();
  auto shortened = saved;
  shortened.sign_in_timeout = std::chrono::milliseconds(300);
  set_harness_options(shortened);

  FakeApp app;
  ReadyAddress address;
  address.port = ntohs(addr.sin_port);
  address.query = "token=t";
  open_harness_page(app, address);
  set_harness_options(saved);
  ::close(fd);

  auto error = reported_error(app);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("连接 zel 本地认证服务失败: ")) << *error;
}

// A failure of the cookie or navigate step is reported as a prefix naming that step, followed by
// the framework's own message.
TEST(OpenHarnessPage, RefusalsOfTheFrameworkAreReported) {
  struct Case {
    std::string op, error;
  };
  const Case cases[] = {
      {"cookie", "写入 zel 本地认证会话失败: no store"},
      {"navigate", "打开 zel 页面失败: no store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    TempDir dir;
    auto fake = start_fake(dir, "ok");
    FakeApp app;
    app.fail_ops_[c.op] = "no store";
    open_harness_page(app, fake->address);
    EXPECT_EQ(reported_error(app), c.error);
  }
  // Without a query the navigation is the only step.
  FakeApp app;
  app.fail_ops_["navigate"] = "gone";
  ReadyAddress bare;
  bare.port = 5;
  open_harness_page(app, bare);
  EXPECT_EQ(reported_error(app), "打开 zel 页面失败: gone");
}

// Without a window labelled main nothing is called at all, and no sign-in request spends the
// token.
TEST(OpenHarnessPage, DoesNothingWithoutAMainWindow) {
  TempDir dir;
  auto fake = start_fake(dir, "ok");
  FakeApp app;
  app.windows_.erase("main");
  open_harness_page(app, fake->address);
  EXPECT_TRUE(app.calls().empty());
  EXPECT_TRUE(fake->requests().empty());
}

// Quotes, a newline, a backslash, a tab, a control byte and non-ASCII characters must all come
// back unchanged through the eval.
TEST(ReportStartupError, SetsThePageGlobalToTheExactText) {
  FakeApp app;
  std::string text = "line \"one\"\nback\\slash\t\x01 中文…";
  report_startup_error(app, text, kStartFallback);
  EXPECT_EQ(reported_error(app), text);

  FakeApp broken;
  // Text that is not valid UTF-8 is replaced by the fixed fallback text, which is assigned as a
  // quoted string.
  report_startup_error(broken, "bad \xFF byte", kStartFallback);
  ASSERT_EQ(broken.calls_of("eval").size(), 1u);
  EXPECT_EQ(broken.calls_of("eval")[0].detail, "window.__zelStartupError = \"启动失败\"");

  // With no windows at all, reporting does nothing.
  FakeApp headless;
  headless.windows_.clear();
  report_startup_error(headless, "x", kSignInFallback);
  EXPECT_TRUE(headless.calls().empty());
  EXPECT_FALSE(lookup_webview_window(headless, "main"));
  // The default FakeApp has a window labelled mcp-admin as well as main.
  EXPECT_TRUE(lookup_webview_window(app, "mcp-admin"));
}

}  // namespace
}  // namespace zel_server
