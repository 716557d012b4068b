// The real binary: its windows, the start page, and the page bridge's refusals.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

using support::Json;

// One app for the whole suite: each start costs about a second and 600 MB.
class ShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::missing_tools().empty()) return;
    home_ = new testing_support::TempDir();
    auto data = home_->path() / "data";
    auto lib_files = data / "com.tavowork.mac" / "knowledge" / "libraries" / "lib1" / "files";
    std::filesystem::create_directories(lib_files);
    std::ofstream(lib_files / "doc.pdf") << "%PDF-1.4 test";
    std::ofstream(lib_files / "0123456789abcdef0123456789abcdef-报告_2024__final_.PDF") << "%PDF-1.4 upper";
    std::ofstream(lib_files / "notes.txt") << "not a pdf";
    e2e::SessionOptions options;
    options.env = {{"HOME", home_->path().string()},
                   {"XDG_DATA_HOME", data.string()},
                   {"ZEL_HOME", (home_->path() / "zel").string()},
                   {"ZEL_BIN", "/nonexistent/zel"}};
    auto started = e2e::Session::start(options);
    if (started)
      session_ = started->release();
    else
      start_error_ = new std::string(started.error());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(session_, nullptr) << (start_error_ ? *start_error_ : "no session");
  }

  // Switches to the window showing this page of the page set.
  // Hidden windows load their pages only after main's first load, so wait.
  void switch_to_page(const std::string& page) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      auto handles = session_->window_handles();
      ASSERT_TRUE(handles) << handles.error();
      for (const auto& h : *handles) {
        ASSERT_TRUE(session_->switch_to_window(h));
        auto url = session_->current_url();
        if (url && *url == "tavo://localhost/" + page) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    FAIL() << "no window shows " << page;
  }

  static std::string data_path(const std::string& rel) {
    return (home_->path() / "data" / "com.tavowork.mac" / rel).string();
  }

  static inline e2e::Session* session_ = nullptr;
  static inline testing_support::TempDir* home_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

TEST_F(ShellE2E, ThreeWindowsExistAndOnlyMainIsShown) {
  // The window whose view shares the other hidden one's web process is made
  // once main's first load is done (its label is known from the start).
  std::vector<std::string> handles;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (handles.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto listed = session_->window_handles();
    ASSERT_TRUE(listed) << listed.error();
    handles = *listed;
    if (handles.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::map<std::string, std::string> visibility;  // page -> visibilityState
  for (const auto& h : handles) {
    ASSERT_TRUE(session_->switch_to_window(h));
    // The hidden windows' pages load once main's first load is done.
    auto v = session_->wait_for(
        "return location.href.startsWith('tavo:') && document.readyState === 'complete' && "
        "[location.href, document.visibilityState];");
    ASSERT_TRUE(v) << v.error();
    visibility[(*v)[0].get<std::string>()] = (*v)[1].get<std::string>();
  }
  EXPECT_EQ(visibility, (std::map<std::string, std::string>{
                            {"tavo://localhost/index.html", "visible"},
                            {"tavo://localhost/gateway-media/index.html", "hidden"},
                            {"tavo://localhost/mcp-admin/index.html", "hidden"},
                        }));
}

TEST_F(ShellE2E, StartPageShowsTheStartingState) {
  switch_to_page("index.html");
  auto v = session_->execute(
      "return [document.title, document.documentElement.lang, document.getElementById('status').textContent];");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (Json{"Tavo Rizo", "zh-CN", "正在启动本地服务…"}));
}

// The start page's error handling, in a window the harness never navigates.
TEST_F(ShellE2E, StartupErrorAppearsAsPlainTextOnce) {
  switch_to_page("gateway-media/index.html");
  ASSERT_TRUE(session_->navigate("tavo://localhost/index.html"));

  // The empty string leaves the page starting.
  ASSERT_TRUE(session_->execute("window.__zelStartupError = ''; return true;"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto state = session_->execute("return document.body.dataset.error || null;");
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->is_null());

  const std::string error = "<b>boom</b> & <img src=x onerror=alert(1)>\nsecond line";
  ASSERT_TRUE(session_->execute("window.__zelStartupError = arguments[0]; return true;", Json{error}));
  auto shown = session_->wait_for("return document.body.dataset.error === '1' && "
                                  "[document.getElementById('error').textContent, "
                                  "document.getElementById('error').children.length, "
                                  "getComputedStyle(document.getElementById('status')).display];");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, (Json{"本地服务启动失败：\n\n" + error, 0, "none"}));

  // A later value changes nothing.
  ASSERT_TRUE(session_->execute("window.__zelStartupError = 'other'; return true;"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto after = session_->execute("return document.getElementById('error').textContent;");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "本地服务启动失败：\n\n" + error);
}

// A failure that is not the local service's comes with its own heading.
TEST_F(ShellE2E, StartupErrorWithItsOwnHeading) {
  switch_to_page("gateway-media/index.html");
  ASSERT_TRUE(session_->navigate("tavo://localhost/index.html"));
  ASSERT_TRUE(session_->execute(
      "window.__zelStartupErrorTitle = arguments[0]; window.__zelStartupError = arguments[1]; return true;",
      Json{"<i>rules</i>：", "why"}));
  auto shown = session_->wait_for(
      "return document.body.dataset.error === '1' && document.getElementById('error').textContent;");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "<i>rules</i>：\n\nwhy");
}

TEST_F(ShellE2E, BridgeRefusesCallsWithoutTheKey) {
  switch_to_page("index.html");
  // The message handler lives in the bridge's own script world: the page
  // cannot post to it at all, with a guessed key or any other (how the host
  // refuses such a message is the wire format's unit test).
  auto handler = session_->execute(
      "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavoInvoke);");
  ASSERT_TRUE(handler) << handler.error();
  EXPECT_EQ(*handler, "undefined");

  // Through the bridge: a command no grant names is refused with the plain text.
  auto refused = session_->execute_async(
      "const done = arguments[0];"
      "window.__TAVO__.invoke('no_such_command', {}).then(v => done({value: v}), e => done({error: e}));");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, (Json{{"error", "Command no_such_command not allowed by ACL"}}));

  // The page cannot replace the bridge.
  auto fixed = session_->execute("try { window.__TAVO__ = null; } catch (e) {} return typeof window.__TAVO__;");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "object");
}

TEST_F(ShellE2E, BridgeSurvivesOddArguments) {
  switch_to_page("index.html");
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    const cyclic = {}; cyclic.self = cyclic;
    const calls = [
      () => window.__TAVO__.invoke('no_such_command', cyclic),
      () => window.__TAVO__.invoke('no_such_command', {n: 10n}),
      () => window.__TAVO__.invoke('no_such_command', {f: () => 1}),
      () => window.__TAVO__.invoke({toString() { return 'no_such_command'; }}),
    ];
    const settle = (p) => Promise.race([p, new Promise(ok => setTimeout(() => ok('pending'), 3000))]);
    Promise.all(calls.map(c => settle(c().then(v => ({value: v}), e => typeof e + ':' + e)))).then(done);
  )JS");
  ASSERT_TRUE(r) << r.error();
  // Every odd call is refused with a plain string; nothing resolves.
  ASSERT_EQ(r->size(), 4u) << r->dump();
  SCOPED_TRACE(r->dump());
  for (const auto& outcome : *r) EXPECT_TRUE(outcome.is_string() && outcome.get<std::string>().starts_with("string:")) << outcome;
  // And the host still answers.
  auto again = session_->execute_async(
      "const done = arguments[0];"
      "window.__TAVO__.invoke('no_such_command').then(v => done({value: v}), e => done(e));");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "Command no_such_command not allowed by ACL");
}

TEST_F(ShellE2E, CrossOriginSubframeHasNoBridgeAndIsRefused) {
  switch_to_page("index.html");
  auto r = session_->execute_async(R"JS(
    const done = arguments[0];
    const inner = `<script>
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavoInvoke;
      const report = (reply) => parent.postMessage({bridge: typeof window.__TAVO__, reply}, '*');
      if (!h) report('no handler');
      else h.postMessage(JSON.stringify({cmd: 'ui_runtime_ready', args: '{}'}))
        .then(report, e => report(JSON.parse(e.message)));
    <\/script>`;
    window.addEventListener('message', (e) => done(e.data), {once: true});
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,' + encodeURIComponent(inner);
    document.body.appendChild(frame);
  )JS");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["bridge"], "undefined");
  EXPECT_EQ((*r)["reply"], "no handler");
}

TEST_F(ShellE2E, PdfSchemeServesOnlyLibraryPdfs) {
  switch_to_page("index.html");
  auto fetch = [&](const std::string& path) {
    return session_->execute_async(
        "const done = arguments[1];"
        "fetch(window.__TAVO__.convertFileSrc(arguments[0]))"
        ".then(r => r.text().then(t => done([r.status, r.headers.get('content-type'), t])))"
        ".catch(e => done(['failed']));",
        Json{path});
  };
  auto pdf = fetch(data_path("knowledge/libraries/lib1/files/doc.pdf"));
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(*pdf, (Json{200, "application/pdf", "%PDF-1.4 test"}));
  // The stored name keeps the user's upper-case extension.
  auto upper = fetch(data_path("knowledge/libraries/lib1/files/0123456789abcdef0123456789abcdef-报告_2024__final_.PDF"));
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(*upper, (Json{200, "application/pdf", "%PDF-1.4 upper"}));

  for (const auto& refused : {data_path("knowledge/libraries/lib1/files/notes.txt"),
                              data_path("knowledge/libraries/lib1/files/../../../../../../etc/passwd"),
                              std::string("/etc/passwd")}) {
    auto r = fetch(refused);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE((*r)[0], 200) << refused;
  }
}

}  // namespace

namespace {

// Needs no display at all: that is the point.
TEST(ShellWithoutDisplay, OneLineAndStatusOne) {
  auto binary = e2e::app_binary();
  if (!std::filesystem::exists(binary)) GTEST_SKIP() << binary << " has not been built";
  auto run = support::run_and_capture(
      "env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "XDG_DATA_HOME=/nonexistent", binary.string()});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WIFEXITED(run->wait_status));
  EXPECT_EQ(WEXITSTATUS(run->wait_status), 1);
  EXPECT_EQ(run->err,
            "tavo-rizo: cannot open a display (DISPLAY is not set); run it in a desktop session or under xvfb-run -a\n");
}

}  // namespace
