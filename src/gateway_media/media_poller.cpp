/*
 * Runs a loop that, after each interval, starts one query thread for each of the signed-in
 * account's tasks that still needs a query. Each pass reads the task list from the store. A task
 * already listed in MediaState::queries_in_flight under its user id and task id is skipped.
 */
#include "gateway_media/media_poller.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "gateway_media/media_state.h"
#include "gateway_media/media_tasks.h"
#include "gateway_media/task_store.h"
#include "support/threads.h"

namespace gateway_media {
namespace {

void start_detached(std::function<void()> body) {
  // No thread now: the task is asked about on a later pass.
  (void)support::try_start_detached(std::move(body));
}

}  // namespace

void poll_media_task_once(platform::App& app, const AccountScope& scope, const std::string& task_id) {
  (void)query_media_task(app, scope, task_id, false);
}

void media_poll_pass(platform::App& app, const PollThreadStarter& start_thread) {
  auto scope = require_media_account(app);
  if (!scope) return;
  auto tasks = load_media_tasks(app, scope->user_id);
  if (!tasks) return;
  MediaState& state = media_state(app);
  platform::App* handle = &app;
  for (const auto& task : *tasks) {
    if (!task_needs_query(task) || task.paused) continue;
    // Rechecked for each task, so a pass started for one account starts no queries after a switch.
    if (!ensure_same_account(*scope, app)) return;
    if (state.queries_in_flight.contains(fmt::format("{}:{}", scope->user_id, task.id))) continue;
    // The thread copies the scope and id and holds the App by pointer, because it can outlive this
    // pass.
    start_thread([handle, scope = *scope, id = task.id] { poll_media_task_once(*handle, scope, id); });
  }
}

void run_media_task_poller(platform::App& app, const PollerOptions& options) {
  const PollThreadStarter& start = options.start_thread ? options.start_thread : PollThreadStarter(start_detached);
  while (options.keep_running()) {
    // Sleeping first puts the first pass one interval after start; keep_running is asked again
    // after the sleep.
    std::this_thread::sleep_for(options.interval);
    if (!options.keep_running()) return;
    media_poll_pass(app, start);
  }
}

void run_media_task_poller(platform::App& app) {
  run_media_task_poller(app, PollerOptions{});
  std::abort();  // keep_running never turns false here
}

}  // namespace gateway_media
