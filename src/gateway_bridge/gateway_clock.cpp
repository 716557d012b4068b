/*
 * Implements GatewayClock over the steady clock, with sleeps that interrupt() can wake, and counts
 * the gateway threads that are running. spawn_gateway_thread adds to the count before starting the
 * thread. The count is taken back exactly once, whether the body finishes, the start reports a
 * failure or no thread starts.
 */
#include "gateway_bridge/gateway_clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/threads.h"

namespace gateway_bridge {
namespace {

class SteadyClock : public GatewayClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  // wait_until with a predicate returns the predicate's final value. If `cancelled` already holds,
  // it returns at once, so this returns false. When the deadline passes with `cancelled` still
  // false, this returns true.
  bool sleep_until(time_point deadline, const std::function<bool()>& cancelled) override {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, cancelled);
  }
  // Notifies under the mutex, so a sleeper cannot miss a wake between testing `cancelled` and
  // blocking, as long as the caller changed that state before calling.
  void interrupt() override {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

std::atomic<int> threads_alive{0};

}  // namespace

std::shared_ptr<GatewayClock> steady_gateway_clock() {
  // A function-local static gives one shared instance, built once and thread-safely on the first
  // call.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

bool spawn_gateway_thread(std::function<void()> body) {
  // Counted before the start, so gateway_threads_alive never reads zero while a thread is
  // starting.
  threads_alive.fetch_add(1);
  bool started = support::try_start_detached(
      [body = std::move(body)] {
        body();
        threads_alive.fetch_sub(1);
      },
      [](const std::exception_ptr& error) {
        support::note_thread_failure(error);
        threads_alive.fetch_sub(1);
      });
  if (!started) threads_alive.fetch_sub(1);
  return started;
}

int gateway_threads_alive() { return threads_alive.load(); }

}  // namespace gateway_bridge
