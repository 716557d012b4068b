#include "shell/shutdown.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "gateway_bridge/session_exchange.h"
#include "knowledge_ai/harness_run.h"
#include "platform/api/private_folder.h"
#include "platform/api/quitting.h"
#include "support/threads.h"
#include "zel_server/control.h"
#include "zel_server/flags.h"

namespace shell {

std::atomic<bool> shutdown_signal_seen{false};

namespace {

std::atomic<platform::App*> signal_handle{nullptr};
// Written by the signal handler, read by the watcher, which waits on it; made
// before the handlers are installed. -1: none could be made.
std::atomic<int> signal_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// Every road sets the quit flags before it clears the restart request, and
// all before the child is stopped, so the supervisor starts nothing new.
void stop_for_quit(platform::App& app) {
  platform::mark_quit_begun();
  zel_server::app_quitting.store(true, std::memory_order_release);
  zel_server::zel_restart_requested.store(false, std::memory_order_release);
  zel_server::stop_harness_server(app);
  knowledge_ai::end_analysis_runs();
  gateway_bridge::end_gateway_renewals(app);
}

}  // namespace

bool set_signal_app_handle(platform::App* app) {
  platform::App* expected = nullptr;
  return signal_handle.compare_exchange_strong(expected, app, std::memory_order_acq_rel);
}

platform::App* signal_app_handle() { return signal_handle.load(std::memory_order_acquire); }

void handle_window_event(platform::App& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
  if (event.label == "main") {
    event.prevent_close = true;
    stop_for_quit(app);
    app.exit(0);
  } else if (event.label == "mcp-admin" || event.label == "gateway-media") {
    event.prevent_close = true;
    (void)app.hide_window(event.label);
  }
}

void handle_run_event(platform::App& app, platform::RunEvent event) {
  switch (event) {
    case platform::RunEvent::ExitRequested:
    case platform::RunEvent::Exit:
      stop_for_quit(app);
      break;
  }
}

void on_shutdown_signal(int) {
  const int saved_errno = errno;
  shutdown_signal_seen.store(true, std::memory_order_release);
  // The windows' web processes share the app's process group: a terminal's
  // signal ends them too, and the app must not bring them back.
  platform::mark_quit_begun();
  if (int fd = signal_wake_fd.load(std::memory_order_acquire); fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved_errno;
}

void install_shutdown_signal_handlers() {
  if (signal_wake_fd.load() < 0) signal_wake_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  // The call the signal interrupts goes on: not every library underneath
  // retries an interrupted one.
  action.sa_flags = SA_RESTART;
  // A logout hangs up (SIGHUP); SIGQUIT asks for an end as well. Under nohup
  // the hang-up stays ignored, as asked.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    if (sig == SIGHUP && sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)sigaction(sig, &action, nullptr);
  }
}

void watch_shutdown_signal() {
  // Woken by the handler itself: the stop begins at once, before anything
  // the signal also ended can be noticed and answered.
  while (!shutdown_signal_seen.load(std::memory_order_acquire)) {
    int fd = signal_wake_fd.load(std::memory_order_acquire);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      continue;
    }
    pollfd wake{fd, POLLIN, 0};
    (void)::poll(&wake, 1, -1);
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
  }
  if (platform::App* app = signal_app_handle()) {
    try {
      stop_for_quit(*app);
    } catch (...) {
      // Memory ran out: the end goes on; the guard ends what the harness started.
      support::note_thread_failure(std::current_exception());
    }
  }
  platform::remove_the_runs_folders();
  // End at once: exit-time destructors would race with the GTK main loop.
  std::fflush(nullptr);
  ::_exit(0);
}

void end_shutdown_signals_unwatched() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_shutdown_signal) (void)::signal(sig, SIG_DFL);
  }
  if (shutdown_signal_seen.load(std::memory_order_acquire)) {
    if (platform::App* app = signal_app_handle()) stop_for_quit(*app);
    platform::remove_the_runs_folders();
    std::fflush(nullptr);
    ::_exit(0);
  }
}

}  // namespace shell
