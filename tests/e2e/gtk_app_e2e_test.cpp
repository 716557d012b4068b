// The GTK application handle itself, on a private Xvfb display: the ordering
// guarantees, the menu copies, close requests and the exit road.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "platform/gtk_app.h"
#include "support/temp_dir.h"

namespace {

using platform::GtkApp;

// Builds the context every test starts from: "main" is shown and "other" stays hidden, and
// command_allowed accepts any command whatever its arguments.
platform::AppContext test_context() {
  platform::AppContext ctx;
  ctx.product_name = "Tavo Rizo";
  ctx.version = "0.6.3";
  ctx.identifier = "com.tavowork.mac";
  ctx.windows = {{.label = "main", .page = "index.html", .title = "main", .visible = true},
                 {.label = "other", .page = "index.html", .title = "other", .visible = false}};
  ctx.command_allowed = [](auto, auto, auto) { return true; };
  return ctx;
}

// One virtual display and one data folder serve the whole suite. The environment is set before
// gtk_init_check, so GTK opens the Xvfb display over X11 and the app's data lands in the temporary
// folder.
class GtkAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With tools missing, nothing is set up and SetUp skips each test with the reason. If the
    // display fails to start, gtk_ready_ stays false and SetUp fails each test with "no display".
    if (!e2e::missing_tools().empty()) return;
    auto d = e2e::VirtualDisplay::start();
    if (!d) return;
    // The display is kept behind a raw static pointer and deleted in TearDownTestSuite.
    display_ = d->release();
    data_ = new testing_support::TempDir();
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
    // gtk_init_check reports failure instead of aborting when the display cannot be opened.
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
    delete data_;
    data_ = nullptr;
  }
  void SetUp() override {
    if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(gtk_ready_) << "no display";
  }

  // Apps are never destroyed: GTK signal handlers keep pointers to them.
  GtkApp& make_app(platform::AppBuilder builder, platform::AppContext context = test_context()) {
    builder.invoke_key = "0123456789abcdefghij";
    // make_app runs these four steps in this same order for every test, and the caller then drives
    // the main loop itself.
    auto* app = new GtkApp(std::move(builder), std::move(context), false, {"test"});
    app->init_web_context();
    app->build_menu();
    app->start();
    return *app;
  }

  // Each round handles up to 100 pending main-loop events without blocking, tests pred, then
  // sleeps 5 ms. Only the sleeps count toward timeout_ms, so the default 10000 gives 2000 rounds,
  // and the real wait can be longer. A last check after the loop gives pred one more chance.
  template <typename Pred>
  static bool pump_until(Pred pred, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      // FALSE keeps the iteration from blocking. The cap of 100 keeps a steady stream of events
      // from delaying the predicate check.
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // The wait for the page rules, from another thread as the sign-in makes
  // it, while this one runs the main loop.
  static support::Status await_rules_off_main(GtkApp& app) {
    std::atomic<bool> done{false};
    support::Status rules;
    std::thread worker([&] {
      rules = app.await_page_rules();
      done = true;
    });
    // If the pump times out, join still waits for the worker. This keeps `rules`, which the worker
    // captured by reference, from being read while it is still being written.
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    return rules;
  }

  static bool loaded(GtkApp& app, const char* label) {
    auto* w = app.find_window(label);
    // A window counts as loaded only if it exists, is not loading, and has a URI. A null URI means
    // no page has been requested yet.
    return w && !webkit_web_view_is_loading(w->view) && webkit_web_view_get_uri(w->view);
  }

  // Inline statics are shared by every test of the suite and outlive each test's app.
  static inline e2e::VirtualDisplay* display_ = nullptr;
  static inline testing_support::TempDir* data_ = nullptr;
  static inline bool gtk_ready_ = false;
};

// Twenty appends must land in the order sent, so the title must read
// "012345678910111213141516171819".
TEST_F(GtkAppTest, ScriptsFromAnotherThreadRunInOrder) {
  GtkApp& app = make_app({});
  ASSERT_TRUE(pump_until([&] { return loaded(app, "main"); }));
  std::string expected;
  std::thread worker([&] {
    // The title is reset first, so the final value comes only from this thread's scripts. A failed
    // ASSERT here only returns from the lambda.
    ASSERT_TRUE(app.eval_script("main", "document.title = '';"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(app.eval_script("main", "document.title += '" + std::to_string(i) + "';"));
    EXPECT_FALSE(app.eval_script("nope", "1"));  // an unknown window is an error at once
  });
  // The worker is joined before any main-loop iteration, so every eval_script call returns before
  // the scripts are run, and their order must survive that wait.
  worker.join();
  for (int i = 0; i < 20; ++i) expected += std::to_string(i);
  auto* view = app.find_window("main")->view;
  EXPECT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title(view);
    return t && expected == t;
  })) << webkit_web_view_get_title(view);
}

TEST_F(GtkAppTest, FirstLoadComesFirstAndKeepsEarlierScripts) {
  GtkApp& app = make_app({});
  // The hidden window's page waits for main's first load.
  auto* other = app.find_window("other");
  ASSERT_NE(other, nullptr);
  // The hidden window has no URI yet, which is the state the test needs in order to evaluate
  // scripts before any page exists.
  EXPECT_EQ(webkit_web_view_get_uri(other->view), nullptr);
  // Evaluated before the page is there: the load must not discard it.
  ASSERT_TRUE(app.eval_script("main", "window.__early = 'kept'; document.title = 'early';"));
  ASSERT_TRUE(app.eval_script("other", "document.title = 'other early';"));
  auto* main_view = app.find_window("main")->view;
  auto title_is = [](WebKitWebView* view, const char* expected) {
    const char* t = webkit_web_view_get_title(view);
    return t && std::string(t) == expected;
  };
  // The early title appears only after the first load, so seeing it proves the script queued
  // before the load was kept.
  EXPECT_TRUE(pump_until([&] { return title_is(main_view, "early"); })) << webkit_web_view_get_title(main_view);
  EXPECT_TRUE(pump_until([&] { return title_is(other->view, "other early"); }))
      << webkit_web_view_get_title(other->view);
}

// A loopback listener that answers one request and keeps its head.
class OneRequest {
 public:
  // The address is zeroed, so its port is 0 and the kernel picks a free one, which getsockname
  // then reads back.
  OneRequest() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] {
      pollfd ready{listener_, POLLIN, 0};
      // The thread waits at most 15 s for a connection. On timeout it returns with got_ still
      // false, so got() stays false.
      if (::poll(&ready, 1, 15000) != 1) return;
      int c = ::accept(listener_, nullptr, nullptr);
      char buf[4096];
      std::string head;
      // Only the request head is read, up to the blank line. Any body is ignored.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // The reply is written with sizeof reply - 1 bytes so the terminating NUL is not sent.
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
      // The head is published only after the reply is sent and the connection is closed.
      std::lock_guard lock(mutex_);
      request_ = std::move(head);
      got_ = true;
    });
  }
  // Shutting the listener down first wakes a server thread still blocked in poll, instead of
  // leaving join to wait out the 15 s. The descriptor is closed only after join, while no thread
  // can still use it.
  ~OneRequest() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread server_;
  std::mutex mutex_;
  bool got_ = false;
  std::string request_;
};

TEST_F(GtkAppTest, NavigationWaitsForThePageRulesAndTheCookie) {
  OneRequest server;
  auto context = test_context();
  // framer_origin points at the local server, so the page rules are made for its origin.
  context.framer_origin = [origin = server.origin()] { return std::optional<std::string>(origin); };
  GtkApp& app = make_app({}, std::move(context));
  ASSERT_TRUE(pump_until([&] { return loaded(app, "main"); }));
  // As the sign-in does it, from its own thread; the main loop runs meanwhile.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto rules = app.await_page_rules();
    EXPECT_TRUE(rules) << rules.error();
    platform::Cookie cookie;
    cookie.name = "session";
    cookie.value = "abc";
    cookie.domain = "127.0.0.1";
    cookie.http_only = true;
    EXPECT_TRUE(app.set_cookie("main", cookie));
    EXPECT_TRUE(app.navigate("main", server.origin() + "/"));
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(pump_until([&] { return server.got(); }));
  EXPECT_NE(server.request().find("Cookie: session=abc"), std::string::npos) << server.request();
}

// With no rules for a harness in place, the app itself loads no page but
// its own, and the wait for the rules says why.
TEST_F(GtkAppTest, WithoutPageRulesNoPageButOursIsLoaded) {
  OneRequest server;
  auto context = test_context();
  // An empty optional means no origin, so await_page_rules fails.
  context.framer_origin = [] { return std::optional<std::string>(); };
  GtkApp& app = make_app({}, std::move(context));
  ASSERT_TRUE(pump_until([&] { return loaded(app, "main"); }));
  auto rules = await_rules_off_main(app);
  ASSERT_FALSE(rules);
  EXPECT_NE(rules.error().find("没有打开 zel 页面"), std::string::npos) << rules.error();
  ASSERT_TRUE(app.navigate("main", server.origin() + "/"));
  // Two seconds with no request at the server, while the view keeps the app's own page, shows the
  // navigation was refused.
  EXPECT_FALSE(pump_until([&] { return server.got(); }, 2000)) << server.request();
  EXPECT_STREQ(webkit_web_view_get_uri(app.find_window("main")->view), "tavo://localhost/index.html");
}

// The harness moved to another port: the rules for the old one are removed
// from the data folder once the new ones are in force.
TEST_F(GtkAppTest, ReplacedPageRulesAreRemoved) {
  // This test takes its own data folder. XDG_DATA_HOME is switched only around make_app and then
  // restored, so later tests use the suite's folder again.
  testing_support::TempDir data;
  const std::string suite_data = data_->path().string();
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // The shared string lets the test change the origin that framer_origin returns after the app
  // exists.
  auto origin = std::make_shared<std::string>("http://127.0.0.1:1");
  auto context = test_context();
  context.framer_origin = [origin] { return std::optional<std::string>(*origin); };
  GtkApp& app = make_app({}, std::move(context));
  ::setenv("XDG_DATA_HOME", suite_data.c_str(), 1);
  auto await_rules = [&] {
    auto rules = await_rules_off_main(app);
    EXPECT_TRUE(rules) << rules.error();
  };
  const auto folder = data.path() / "com.tavowork.mac" / "webkit" / "content-rules";
  auto saved = [&] {
    std::set<std::string> names;
    // The error_code makes a missing folder yield an empty set instead of throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      names.insert(entry.path().filename().string());
    return names;
  };

  await_rules();
  const auto first = saved();
  // After the first rules exactly one file is saved. After the port change, exactly one file with
  // a different name proves the old one went.
  ASSERT_EQ(first.size(), 1u);
  *origin = "http://127.0.0.1:2";
  await_rules();
  EXPECT_TRUE(pump_until([&] {
    auto now = saved();
    return now.size() == 1 && now != first;
  })) << testing::PrintToString(saved());
}

TEST_F(GtkAppTest, CheckItemsStayInSyncAcrossWindows) {
  std::vector<std::string> events;
  platform::AppBuilder builder;
  // The menu has one check item, starting checked, and a copy item. Each window gets its own check
  // copy, so both windows must be compared.
  builder.menu_builder = [](platform::App&) -> support::Result<platform::MenuSpec> {
    platform::MenuItemSpec stats, copy;
    stats.kind = platform::MenuItemSpec::Kind::Check;
    stats.id = "stats";
    stats.title = "Stats";
    stats.checked = true;
    copy.kind = platform::MenuItemSpec::Kind::Copy;
    return platform::MenuSpec{{"app", "App", {stats, copy}}};
  };
  builder.menu_handler = [&](platform::App&, std::string_view id) { events.emplace_back(id); };
  GtkApp& app = make_app(std::move(builder));
  auto state = [&](const char* label) {
    auto& checks = app.find_window(label)->checks;
    return checks.size() == 1 && gtk_check_menu_item_get_active(checks[0].item);
  };
  ASSERT_TRUE(state("main") && state("other"));

  // From the host: every copy changes and no menu event is raised.
  std::thread([&] { app.set_menu_check("app", "stats", false); }).join();
  // A change from the host must reach both copies without calling menu_handler, which leaves
  // events empty.
  EXPECT_TRUE(pump_until([&] { return !state("main") && !state("other"); }));
  EXPECT_TRUE(events.empty());

  // From the user in one window: one event, and the other copy follows.
  gtk_menu_item_activate(GTK_MENU_ITEM(app.find_window("other")->checks[0].item));
  // Activating the unchecked copy checks it and raises exactly one "stats" event. The other
  // window's copy then follows, leaving both checked.
  EXPECT_EQ(events, std::vector<std::string>{"stats"});
  EXPECT_TRUE(state("main") && state("other"));
}

TEST_F(GtkAppTest, CloseRequestsGoToTheHandler) {
  std::vector<std::string> closes;
  platform::AppBuilder builder;
  // The handler records every close request and vetoes only "main". "other" is let close.
  builder.window_handler = [&](platform::App&, platform::WindowEvent& e) {
    if (e.kind != platform::WindowEvent::Kind::CloseRequested) return;
    closes.push_back(e.label);
    e.prevent_close = e.label == "main";
  };
  GtkApp& app = make_app(std::move(builder));
  // Only a realised window can be asked to close.
  ASSERT_TRUE(app.show_window("other"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_realized(app.find_window("other")->window); }));
  // Main is closed first, so the handler must see the labels in the order main, other.
  gtk_window_close(GTK_WINDOW(app.find_window("main")->window));
  gtk_window_close(GTK_WINDOW(app.find_window("other")->window));
  EXPECT_TRUE(pump_until([&] { return closes.size() == 2 && !app.has_window("other"); }));
  EXPECT_EQ(closes, (std::vector<std::string>{"main", "other"}));
  EXPECT_TRUE(app.has_window("main"));
  // The closed window is gone, so showing it again fails, while the vetoed main remains.
  EXPECT_FALSE(app.show_window("other"));
}

// Needs no display: exit() touches no window.
TEST(GtkAppExit, RunsExitEventsThenEndsWithTheCode) {
  // The "fast" style forks the death test without re-executing the binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        platform::AppBuilder builder;
        builder.run_handler = [](platform::App&, platform::RunEvent e) {
          // Every run event is written to stderr. The exact regex demands ExitRequested then Exit
          // and nothing else, so "still running" must never print, which means exit(7) does not
          // return.
          std::fputs(e == platform::RunEvent::ExitRequested ? "ExitRequested\n" : "Exit\n", stderr);
        };
        GtkApp app(std::move(builder), test_context(), false, {"test"});
        app.exit(7);
        std::fputs("still running\n", stderr);
      },
      ::testing::ExitedWithCode(7), "^ExitRequested\nExit\n$");
}

// The argument list names the test binary with a filter that matches no test, so the new run has
// nothing to run and ends with 0. The regex has no $, so its own output may follow the two events.
TEST(GtkAppExit, RestartRunsExitEventsThenStartsAgain) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        platform::AppBuilder builder;
        builder.run_handler = [](platform::App&, platform::RunEvent e) {
          std::fputs(e == platform::RunEvent::ExitRequested ? "ExitRequested\n" : "Exit\n", stderr);
        };
        // The same program again, asked only to name a test it does not have.
        GtkApp app(std::move(builder), test_context(), false,
                   {"test_e2e", "--gtest_filter=NoSuchTest.Restarted", "--gtest_also_run_disabled_tests"});
        app.restart();
      },
      ::testing::ExitedWithCode(0), "^ExitRequested\nExit\n");
}

}  // namespace
