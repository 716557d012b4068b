#pragma once
#include <atomic>

namespace zel_server {

// Process-wide flags of the harness supervision, all false at start-up.
// Set by the quit paths only, never cleared: no start attempt begins after it.
extern std::atomic<bool> app_quitting;
// Set by every start request; the supervisor clears it when it takes one up.
extern std::atomic<bool> zel_restart_requested;
// True while a supervisor thread exists.
extern std::atomic<bool> zel_supervisor_running;

}  // namespace zel_server
