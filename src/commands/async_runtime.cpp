#include "commands/async_runtime.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "support/threads.h"

namespace commands {

std::string quote_panic_message(std::string_view message) {
  std::string out = "\"";
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string panic_detail(uint64_t id, const std::string* message) {
  if (!message) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, quote_panic_message(*message));
}

AsyncRuntime::AsyncRuntime(Options options) : options_(options) {
  size_t count = options_.workers;
  if (count == 0) count = std::max<size_t>(2, std::thread::hardware_concurrency());
  if (options_.max_blocking == 0) options_.max_blocking = 1;
  for (size_t i = 0; i < count; ++i) {
    auto worker = support::try_start_thread([this] { worker_loop(); });
    if (!worker) {
      if (workers_.empty()) throw std::system_error(EAGAIN, std::generic_category(), "no runtime worker thread");
      break;  // run with the workers we have
    }
    workers_.push_back(std::move(*worker));
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  tasks_cv_.notify_one();
}

void AsyncRuntime::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(tasks_mutex_);
      tasks_cv_.wait(lock, [&] { return !tasks_.empty() || tasks_stopping_; });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A fault in one task must not take the worker, or the process, with it.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[runtime] task panicked: %s\n", e.what());
    } catch (...) {
      std::fputs("[runtime] task panicked\n", stderr);
    }
  }
}

void AsyncRuntime::spawn_blocking(Job job, std::function<void(JobOutcome)> done) {
  uint64_t id = next_id();
  QueuedJob queued{id, std::move(job), std::move(done)};
  std::unique_lock lock(jobs_mutex_);
  if (jobs_stopping_) {
    lock.unlock();
    finish_job(std::move(queued), {false, {}, fmt::format("task {} was cancelled", id)});
    return;
  }
  reap_finished_locked();
  jobs_.push_back(std::move(queued));
  if (idle_ >= jobs_.size()) {
    jobs_cv_.notify_one();
    return;
  }
  if (pool_.size() < options_.max_blocking) {
    // Room first: a started thread must never be dropped unjoined. Its end
    // then takes no memory either. Without room it is a thread refused.
    decltype(pool_)::node_type node;
    try {
      finished_.reserve(pool_.size() + 1);
      decltype(pool_) made;
      made.emplace(std::thread::id(), std::thread());
      node = made.extract(made.begin());
    } catch (const std::bad_alloc&) {
    }
    // A pool thread that fails outside its jobs (memory ran out) leaves as an idle one does.
    auto failed = [this](const std::exception_ptr& error) {
      support::note_thread_failure(error);
      std::deque<QueuedJob> orphans;
      {
        std::lock_guard lock(jobs_mutex_);
        finished_.push_back(std::this_thread::get_id());
        pool_empty_cv_.notify_all();
        // No pool thread is left to take them: they fail with this one.
        if (finished_.size() == pool_.size()) orphans.swap(jobs_);
      }
      const std::string why = support::failure_text(error);
      for (auto& orphan : orphans) {
        uint64_t id = orphan.id;
        finish_job(std::move(orphan), {false, {}, panic_detail(id, &why)});
      }
    };
    if (auto thread = node ? support::try_start_thread([this] { blocking_loop(); }, failed) : std::nullopt) {
      node.key() = thread->get_id();
      node.mapped() = std::move(*thread);
      pool_.insert(std::move(node));
      return;
    }
    if (!pool_.empty()) return;  // a running pool thread will take it
    QueuedJob orphan = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    finish_job(std::move(orphan), {false, {}, fmt::format("task {} was cancelled", id)});
    return;
  }
  // At the pool's limit: the job waits for a thread to come free.
}

void AsyncRuntime::reap_finished_locked() {
  for (auto id : finished_) {
    auto it = pool_.find(id);
    if (it == pool_.end()) continue;
    it->second.join();  // the thread has left its loop; this returns at once
    pool_.erase(it);
  }
  finished_.clear();
}

void AsyncRuntime::blocking_loop() {
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    ++idle_;
    bool has_job = jobs_cv_.wait_for(lock, options_.blocking_idle, [&] { return !jobs_.empty() || jobs_stopping_; });
    --idle_;
    if (!has_job || jobs_.empty()) {
      // Idle too long, or stopping with nothing left: leave, to be joined later.
      finished_.push_back(std::this_thread::get_id());
      pool_empty_cv_.notify_all();
      return;
    }
    QueuedJob queued = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();

    JobOutcome outcome;
    try {
      outcome.result = queued.job();
      outcome.completed = true;
    } catch (const std::bad_alloc&) {
      std::string message = support::failure_text(std::current_exception());
      outcome.failure = panic_detail(queued.id, &message);
    } catch (const std::exception& e) {
      std::string message = e.what();
      outcome.failure = panic_detail(queued.id, &message);
    } catch (...) {
      outcome.failure = panic_detail(queued.id, nullptr);
    }
    queued.job = nullptr;  // release what the job captured before answering
    finish_job(std::move(queued), std::move(outcome));
    lock.lock();
  }
}

void AsyncRuntime::finish_job(QueuedJob queued, JobOutcome outcome) {
  spawn([done = std::move(queued.done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

void AsyncRuntime::shutdown() {
  {
    std::lock_guard guard(shutdown_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  std::deque<QueuedJob> cancelled;
  {
    std::unique_lock lock(jobs_mutex_);
    jobs_stopping_ = true;
    cancelled.swap(jobs_);
  }
  jobs_cv_.notify_all();
  for (auto& queued : cancelled) {
    uint64_t id = queued.id;
    finish_job(std::move(queued), {false, {}, fmt::format("task {} was cancelled", id)});
  }
  {
    std::unique_lock lock(jobs_mutex_);
    pool_empty_cv_.wait(lock, [&] { return finished_.size() == pool_.size(); });
    reap_finished_locked();
  }
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_stopping_ = true;
  }
  tasks_cv_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

AsyncRuntime& command_runtime() {
  // Never destroyed: tasks may still run while the process exits.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

}  // namespace commands
