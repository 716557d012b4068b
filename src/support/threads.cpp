#include "support/threads.h"

#include <atomic>
#include <vector>

namespace support {
namespace {

// Starts a test still allows; negative when no test limits them.
std::atomic<int> starts_allowed{-1};

}  // namespace

bool thread_start_refused_for_test() {
  int left = starts_allowed.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return true;
    if (starts_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  }
  return false;
}

void run_on_threads(size_t count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < count; ++i) {
    auto thread = try_start_thread(work);
    if (!thread) break;
    threads.push_back(std::move(*thread));
  }
  work();
  for (auto& thread : threads) thread.join();
}

RefusedThreadStarts::RefusedThreadStarts(int allowed) { starts_allowed.store(allowed); }

RefusedThreadStarts::~RefusedThreadStarts() { starts_allowed.store(-1); }

}  // namespace support
