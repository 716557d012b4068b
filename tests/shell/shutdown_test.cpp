#include "shell/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/api/quitting.h"
#include "support/fake_app.h"
#include "zel_server/flags.h"

namespace {

using platform::WindowEvent;
using testing_support::FakeApp;

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel_server::app_quitting = false;
    zel_server::zel_restart_requested = false;
  }
  void TearDown() override {
    zel_server::app_quitting = false;
    platform::quit_begun = false;
  }
  FakeApp app;
};

TEST_F(ShutdownTest, ClosingMainCancelsTheCloseQuitsAndExitsWithZero) {
  zel_server::zel_restart_requested = true;
  WindowEvent event{"main", WindowEvent::Kind::CloseRequested};
  shell::handle_window_event(app, event);
  EXPECT_TRUE(event.prevent_close);
  EXPECT_TRUE(zel_server::app_quitting);
  EXPECT_TRUE(platform::quitting());
  EXPECT_FALSE(zel_server::zel_restart_requested);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(ShutdownTest, ClosingSecondaryWindowsOnlyHidesThem) {
  for (const char* label : {"mcp-admin", "gateway-media"}) {
    app.clear_calls();
    WindowEvent event{label, WindowEvent::Kind::CloseRequested};
    shell::handle_window_event(app, event);
    EXPECT_TRUE(event.prevent_close) << label;
    ASSERT_EQ(app.calls_of("hide").size(), 1u) << label;
    EXPECT_EQ(app.calls_of("hide")[0].label, label);
    EXPECT_FALSE(zel_server::app_quitting) << label;
    EXPECT_FALSE(platform::quitting()) << label;
    EXPECT_FALSE(app.exit_code().has_value());
  }
}

TEST_F(ShutdownTest, AFailedHideIsIgnoredAndOtherWindowsAndEventsAreLeftAlone) {
  app.fail_ops_["hide"] = "cannot hide";
  WindowEvent hidden{"mcp-admin", WindowEvent::Kind::CloseRequested};
  shell::handle_window_event(app, hidden);
  EXPECT_TRUE(hidden.prevent_close);

  WindowEvent other{"somewhere", WindowEvent::Kind::CloseRequested};
  shell::handle_window_event(app, other);
  EXPECT_FALSE(other.prevent_close);
  WindowEvent focus{"main", WindowEvent::Kind::Other};
  shell::handle_window_event(app, focus);
  EXPECT_FALSE(zel_server::app_quitting);
}

TEST_F(ShutdownTest, ExitEventsSetTheQuitFlagAndNeverStopTheExit) {
  for (auto event : {platform::RunEvent::ExitRequested, platform::RunEvent::Exit}) {
    zel_server::app_quitting = false;
    zel_server::zel_restart_requested = true;
    shell::handle_run_event(app, event);
    EXPECT_TRUE(zel_server::app_quitting);
    EXPECT_FALSE(zel_server::zel_restart_requested);
  }
  EXPECT_FALSE(app.exit_code().has_value());
}

TEST(SignalHandle, KeepsItsFirstValue) {
  FakeApp a, b;
  bool first = shell::set_signal_app_handle(&a);
  EXPECT_FALSE(shell::set_signal_app_handle(&b));
  if (first) {
    EXPECT_EQ(shell::signal_app_handle(), &a);
  }
}

[[noreturn]] void raise_twice_and_wait(int sig) {
  shell::install_shutdown_signal_handlers();
  std::thread([] { shell::watch_shutdown_signal(); }).detach();
  ::raise(sig);
  // A second signal during the stop changes nothing.
  ::raise(sig);
  for (;;) ::pause();
}

TEST(ShutdownSignal, TermIntHupAndQuitEndTheProcessWithStatusZero) {
  // A fresh process per case: a forked copy of this multi-threaded test
  // program could inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    EXPECT_EXIT(raise_twice_and_wait(sig), ::testing::ExitedWithCode(0), "");
  }
}

// Exit codes of the child below.
constexpr int kQuitNotMarked = 2;
constexpr int kCallInterrupted = 3;

// The handler marks the quit at once, for the code that must not answer what
// the same signal did to the app's other processes (no watcher runs here),
// and a blocking call on the thread it interrupts goes on: libraries under
// the app do not all retry an interrupted call.
[[noreturn]] void signal_during_a_blocking_read() {
  shell::install_shutdown_signal_handlers();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) ::_exit(1);
  pthread_t reader = ::pthread_self();
  std::thread([reader, out = pipe_fds[1]] {
    // Meant to come while the read below waits; earlier, it proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(reader, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!::write(out, "x", 1);
  }).detach();
  char byte = 0;
  ssize_t got = ::read(pipe_fds[0], &byte, 1);
  if (got < 0 && errno == EINTR) ::_exit(kCallInterrupted);
  if (!platform::quitting() || !shell::shutdown_signal_seen.load()) ::_exit(kQuitNotMarked);
  ::_exit(got == 1 ? 0 : 1);
}

TEST(ShutdownSignal, MarksTheQuitAtOnceAndInterruptsNoCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signal_during_a_blocking_read(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void hang_up_ignored_from_the_start() {
  ::signal(SIGHUP, SIG_IGN);
  shell::install_shutdown_signal_handlers();
  std::thread([] { shell::watch_shutdown_signal(); }).detach();
  ::raise(SIGHUP);
  // The watcher, had it seen the signal, ends the process with 0 by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ::_exit(7);
}

TEST(ShutdownSignal, AHangUpIgnoredFromTheStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hang_up_ignored_from_the_start(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
