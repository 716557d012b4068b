#pragma once
// The three roads to the end of the process: closing "main", the framework's
// exit events, and SIGTERM/SIGINT/SIGHUP/SIGQUIT. Each stops the harness
// child first, then the analysis runs.
#include <atomic>

#include "platform/api/builder.h"

namespace shell {

void handle_window_event(platform::App& app, platform::WindowEvent& event);
void handle_run_event(platform::App& app, platform::RunEvent event);

// Set-once cell holding the application handle for the signal watcher.
// Returns false when it was already set (the new value is dropped).
bool set_signal_app_handle(platform::App* app);
platform::App* signal_app_handle();

extern std::atomic<bool> shutdown_signal_seen;

// Async-signal-safe: marks the signal and the quit as begun, wakes the
// watcher and returns.
void on_shutdown_signal(int signum);
// Installs on_shutdown_signal for SIGTERM, SIGINT, SIGHUP (unless ignored
// from the start, as nohup leaves it) and SIGQUIT; results ignored.
void install_shutdown_signal_handlers();
// Waits for shutdown_signal_seen (woken by the handler); on a signal stops
// the harness and ends the process with status 0. Never returns.
[[noreturn]] void watch_shutdown_signal();
// Without a watcher thread: the signals get their default action back (the
// harness's guard ends what the app started), and one already seen ends the
// process now.
void end_shutdown_signals_unwatched();

}  // namespace shell
