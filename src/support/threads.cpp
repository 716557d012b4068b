/*
 * Backs the thread-starting helpers with test switches that refuse or fail starts, reporting of a
 * failed thread's exception, and run_on_threads. The RAII test guards set the two atomics, and
 * try_start_thread reads them on each start. run_on_threads fans work out and keeps the first
 * exception under a mutex.
 */
#include "support/threads.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace support {
namespace {

// Starts a test still allows; negative when no test limits them.
std::atomic<int> starts_allowed{-1};
std::atomic<bool> starts_fail{false};

void write_all(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool thread_start_refused_for_test() {
  int left = starts_allowed.load(std::memory_order_relaxed);
  // Counts down one start per call with compare-exchange, so concurrent starts never take the same
  // slot. At 0 every start is refused, and -1 means no limit. A failed exchange reloads left and
  // retries.
  while (left >= 0) {
    if (left == 0) return true;
    if (starts_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  }
  return false;
}

bool thread_start_fails_for_test() { return starts_fail.load(std::memory_order_relaxed); }

void note_thread_failure(const std::exception_ptr& error) noexcept {
  const char* what = "an unknown exception";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // One write each, no allocation: memory may be what ran out.
  write_all("[thread] its work ended with ");
  write_all(what);
  write_all("\n");
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "内存不足";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "未知错误";
}

void run_on_threads(size_t count, const std::function<void()>& work) {
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto keep = [&](std::exception_ptr error) {
    std::lock_guard lock(failed_mutex);
    if (!failed) failed = std::move(error);
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  // Starts count-1 helpers, with the caller running the last share. A refused start stops the loop
  // and the work runs on fewer threads; with count 0 or 1 only the calling thread runs it.
  for (size_t i = 1; i < count; ++i) {
    auto thread = try_start_thread(work, keep);
    if (!thread) break;
    threads.push_back(std::move(*thread));
  }
  try {
    work();
  } catch (...) {
    keep(std::current_exception());
  }
  for (auto& thread : threads) thread.join();
  if (failed) std::rethrow_exception(failed);
}

RefusedThreadStarts::RefusedThreadStarts(int allowed) { starts_allowed.store(allowed); }

RefusedThreadStarts::~RefusedThreadStarts() { starts_allowed.store(-1); }

FailingThreadStarts::FailingThreadStarts() { starts_fail.store(true); }

FailingThreadStarts::~FailingThreadStarts() { starts_fail.store(false); }

}  // namespace support
