#pragma once
// The runtime behind asynchronous page commands: worker threads run command
// tasks, a blocking pool runs their jobs on threads of its own. Standard
// threads only; nothing here touches GTK.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace commands {

// One blocking job: the body's reply value or its error text.
using Job = std::function<support::Result<support::Json>()>;

struct JobOutcome {
  bool completed = false;          // the job ran to its end
  support::Result<support::Json> result;  // when completed
  std::string failure;             // when not: "task 7 panicked with message \"...\"" and the like
};

class AsyncRuntime {
 public:
  struct Options {
    size_t workers = 0;  // 0: one per hardware thread, at least 2
    size_t max_blocking = 512;
    std::chrono::milliseconds blocking_idle{10'000};  // an idle pool thread ends after this
  };

  // Throws std::system_error when not one worker thread can be started.
  explicit AsyncRuntime(Options options);
  AsyncRuntime() : AsyncRuntime(Options{}) {}
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues a task for a worker thread.
  void spawn(std::function<void()> task);

  // Runs the job on a blocking-pool thread, then `done` as a task on a
  // worker. Nothing waits in between: no worker is held while the job runs.
  void spawn_blocking(Job job, std::function<void(JobOutcome)> done);

  // Stops taking jobs, cancels the queued ones, lets running jobs finish and
  // the task queue drain, then joins every thread. The destructor calls it.
  void shutdown();

  // A fresh identifier for a task or job of this runtime.
  uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct QueuedJob {
    uint64_t id;
    Job job;
    std::function<void(JobOutcome)> done;
  };

  void worker_loop();
  void blocking_loop();
  void finish_job(QueuedJob queued, JobOutcome outcome);
  void reap_finished_locked();

  Options options_;
  std::atomic<uint64_t> next_id_{1};

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  bool tasks_stopping_ = false;
  std::vector<std::thread> workers_;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<QueuedJob> jobs_;
  bool jobs_stopping_ = false;
  size_t idle_ = 0;
  std::map<std::thread::id, std::thread> pool_;
  std::vector<std::thread::id> finished_;  // exited pool threads not yet joined
  std::condition_variable pool_empty_cv_;

  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

// The process-wide runtime, created on first use and kept until the process ends.
AsyncRuntime& command_runtime();

// The runtime's text for a job that ended with a fault.
std::string panic_detail(uint64_t id, const std::string* message);
// A fault message as a quoted, escaped string.
std::string quote_panic_message(std::string_view message);

}  // namespace commands
