#pragma once
// Asks about every pending task of the signed-in account in the background,
// whether or not the media page is open.
#include <chrono>
#include <functional>

#include "gateway_media/account_scope.h"

namespace platform {
class App;
}

namespace gateway_media {

inline constexpr std::chrono::seconds kPollInterval{8};

// Starts one per-task query thread.
using PollThreadStarter = std::function<void(std::function<void()>)>;

// One pass: a thread per task that needs a query, is not paused and is not
// being queried already. Ends early when the account changes.
void media_poll_pass(platform::App& app, const PollThreadStarter& start_thread);

// One query of one task, marked as not manual; the outcome is dropped.
void poll_media_task_once(platform::App& app, const AccountScope& scope, const std::string& task_id);

struct PollerOptions {
  std::chrono::milliseconds interval = kPollInterval;
  std::function<bool()> keep_running = [] { return true; };
  PollThreadStarter start_thread;  // empty: detached threads
};

// Sleeps, then runs a pass, for as long as keep_running says (for ever at start-up).
void run_media_task_poller(platform::App& app, const PollerOptions& options);
[[noreturn]] void run_media_task_poller(platform::App& app);

}  // namespace gateway_media
