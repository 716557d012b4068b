// The real binary's start and its ways to end: the two local MCP endpoints it
// records and serves, termination signals, and closing its windows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "app_run.h"
#include "e2e_support.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::Json;

std::string describe_status(const std::optional<int>& status) {
  return status ? support::exit_status_text(*status) : "still running";
}

// The records of the two local servers in the harness's MCP patch file, and
// that each loopback address answers "not available".
void expect_local_mcp_servers(const std::filesystem::path& zel_home) {
  auto patch = e2e::read_text(zel_home / "profiles" / "web" / "dovevi.patch.yml");
  SCOPED_TRACE(patch);
  struct Expected {
    const char* name;
    const char* timeout;
  };
  std::vector<std::string> urls;
  for (auto [name, timeout] : {Expected{"tavo-local-knowledge", "30000"}, Expected{"kestrum-vyra", "45000"}}) {
    SCOPED_TRACE(name);
    // One record per name, its members in any order up to the next record.
    auto at = patch.find(std::string("serverName: ") + name);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(patch.find(std::string("serverName: ") + name, at + 1), std::string::npos) << "recorded twice";
    auto start = patch.rfind("- ", at);
    auto end = patch.find("\n  - ", at);
    std::string record = patch.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch url;
    ASSERT_TRUE(std::regex_search(record, url, std::regex(R"(url: (http://127\.0\.0\.1:[0-9]+/mcp/[0-9a-f]{32})\n)")))
        << record;
    urls.push_back(url[1]);
    EXPECT_NE(record.find(std::string("toolCallTimeoutMs: ") + timeout), std::string::npos) << record;
    EXPECT_NE(record.find("transport: streamable-http"), std::string::npos) << record;
  }
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_NE(urls[0], urls[1]);
  for (const auto& url : urls) {
    support::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    request.headers = {{"Content-Type", "application/json"}};
    request.no_proxy = true;
    request.total_timeout_ms = 10000;
    auto response = support::http_request(request);
    ASSERT_TRUE(response) << url << ": " << response.error();
    // Both servers speak JSON-RPC: the local one answers, the relay refuses a signed-out user.
    EXPECT_TRUE(response->status == 200 || response->status == 401) << url << " " << response->status;
    EXPECT_NE(response->body.find(R"("jsonrpc":"2.0")"), std::string::npos) << response->body;
  }
}

// ---- signals: the binary started directly -----------------------------------

struct SignalCase {
  int signal;
  const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalE2E : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalE2E, EndsWithStatusZeroAndStopsTheHarness) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record_path = home / "harness-record";
  auto env = e2e::app_env(home.path(), record_path, stats);
  auto display = e2e::VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error();
  auto app = e2e::DirectApp::start(**display, e2e::app_binary(), env, home / "app.log");
  ASSERT_TRUE(app) << app.error();

  e2e::HarnessRecord record;
  ASSERT_TRUE(e2e::poll_until(
      [&] {
        record = e2e::HarnessRecord::read(record_path);
        return record.page_loaded();
      },
      30s))
      << record.text << (*app)->log_text();
  ASSERT_TRUE(e2e::process_alive(record.pid));
  expect_local_mcp_servers(home / "zel");

  ASSERT_EQ(::kill((*app)->pid(), GetParam().signal), 0);
  auto status = (*app)->wait_exit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << describe_status(status) << "\n" << (*app)->log_text();
  // The app killed and reaped its harness before it ended.
  EXPECT_FALSE(e2e::process_alive(record.pid));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalE2E,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- windows: the binary under WebDriver --------------------------------------

// A wrapper started by WebDriver in place of the binary: it records the app's
// pid and, once the app has ended, its exit status.
std::filesystem::path write_status_wrapper(const std::filesystem::path& dir) {
  auto wrapper = dir / "tavo-wrapper.sh";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "\"" << e2e::app_binary().string() << "\" \"$@\" &\n"
                         << "echo $! > \"" << (dir / "app.pid").string() << ".tmp\"\n"
                         << "mv \"" << (dir / "app.pid").string() << ".tmp\" \"" << (dir / "app.pid").string()
                         << "\"\n"
                         << "wait $!\n"
                         // Written whole, then renamed, so a reader never sees it half-written.
                         << "echo $? > \"" << (dir / "app.status").string() << ".tmp\"\n"
                         << "mv \"" << (dir / "app.status").string() << ".tmp\" \"" << (dir / "app.status").string()
                         << "\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  return wrapper;
}

// The window handle whose page address ends with `suffix`.
std::optional<std::string> find_window(e2e::Session& session, const std::string& suffix) {
  auto handles = session.window_handles();
  if (!handles) return std::nullopt;
  for (const auto& h : *handles) {
    if (!session.switch_to_window(h)) continue;
    auto url = session.current_url();
    if (url && url->ends_with(suffix)) return h;
  }
  return std::nullopt;
}

TEST(WindowsE2E, ManagerCloseHidesItAndMainCloseEndsTheApp) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  testing_support::TempDir home;
  e2e::RefusingPort stats;
  auto record_path = home / "harness-record";
  e2e::SessionOptions options;
  options.binary = write_status_wrapper(home.path());
  options.env = e2e::app_env(home.path(), record_path, stats);
  auto session = e2e::Session::start(options);
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;

  auto state = s.wait_for("var e = document.getElementById('cookie-state'); return e ? e.textContent : null;", 30s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "signed-in");
  auto main_handle = s.window_handle();
  ASSERT_TRUE(main_handle) << main_handle.error();
  auto record = e2e::HarnessRecord::read(record_path);
  ASSERT_GT(record.port, 0) << record.text;
  auto url = s.current_url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(record.port) + "/");
  expect_local_mcp_servers(home / "zel");
  pid_t app_pid = std::atoi(e2e::read_text(home / "app.pid").c_str());
  ASSERT_TRUE(e2e::process_alive(app_pid));

  // Show the capability manager from the harness page, mark its page, close it.
  auto opened = s.execute_async(
      "const done = arguments[0];"
      "window.__TAVO__.invoke('open_capability_manager', {}).then(v => done({value: v}), e => done({error: e}));");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (Json{{"value", nullptr}}));
  auto admin = find_window(s, "/mcp-admin/index.html");
  ASSERT_TRUE(admin);
  auto shown = s.wait_for("return document.visibilityState === 'visible';", 10s);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(s.execute("window.__keptState = 'still here'; return true;"));
  // From the page: WebDriver drops the handle of a window it closed itself.
  ASSERT_TRUE(s.execute("setTimeout(() => window.close(), 0); return true;"));
  auto hidden = s.wait_for("return document.visibilityState === 'hidden' && window.__keptState;", 10s);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(*hidden, "still here");
  EXPECT_TRUE(e2e::process_alive(app_pid));
  EXPECT_TRUE(e2e::process_alive(record.pid));

  // Shown again, it is the same page in the same state.
  ASSERT_TRUE(s.switch_to_window(*main_handle));
  auto reopened = s.execute_async(
      "const done = arguments[0];"
      "window.__TAVO__.invoke('open_capability_manager', {}).then(v => done({value: v}), e => done({error: e}));");
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(s.switch_to_window(*admin));
  auto again = s.wait_for("return document.visibilityState === 'visible' && window.__keptState;", 10s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "still here");

  // Closing main ends the app, status 0, harness gone.
  ASSERT_TRUE(s.switch_to_window(*main_handle));
  (void)s.command("DELETE", "window");
  ASSERT_TRUE(e2e::poll_until([&] { return std::filesystem::exists(home / "app.status"); }, 10s))
      << "the app did not end";
  EXPECT_EQ(e2e::read_text(home / "app.status"), "0\n");
  EXPECT_FALSE(e2e::process_alive(record.pid));
  if (e2e::process_alive(record.pid)) ::kill(record.pid, SIGKILL);
}

}  // namespace
