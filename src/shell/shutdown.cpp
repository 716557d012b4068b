#include "shell/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "gateway_bridge/session_exchange.h"
#include "knowledge_ai/harness_run.h"
#include "support/threads.h"
#include "zel_server/control.h"
#include "zel_server/flags.h"

namespace shell {

std::atomic<bool> shutdown_signal_seen{false};

namespace {

std::atomic<platform::App*> signal_handle{nullptr};

// Every road sets the quit flag before it clears the restart request, and
// both before the child is stopped, so the supervisor starts nothing new.
void stop_for_quit(platform::App& app) {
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

void on_shutdown_signal(int) { shutdown_signal_seen.store(true, std::memory_order_release); }

void install_shutdown_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // A logout hangs up (SIGHUP); SIGQUIT asks for an end as well. Under nohup
  // the hang-up stays ignored, as asked.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    if (sig == SIGHUP && sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)sigaction(sig, &action, nullptr);
  }
}

void watch_shutdown_signal() {
  while (!shutdown_signal_seen.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  if (platform::App* app = signal_app_handle()) {
    try {
      stop_for_quit(*app);
    } catch (...) {
      // Memory ran out: the end goes on; the guard ends what the harness started.
      support::note_thread_failure(std::current_exception());
    }
  }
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
    std::fflush(nullptr);
    ::_exit(0);
  }
}

}  // namespace shell
