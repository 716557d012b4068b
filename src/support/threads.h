#pragma once
// Starting threads where the system may refuse one (a limit on processes or
// on address space): a refusal is a value for the caller to handle, never an
// exception that ends the application.
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace support {

// Whether the next start is refused by a test's RefusedThreadStarts.
[[nodiscard]] bool thread_start_refused_for_test();

// The started thread, or none when the system (or a test) refused one.
template <typename F>
[[nodiscard]] std::optional<std::thread> try_start_thread(F&& body) {
  if (thread_start_refused_for_test()) return std::nullopt;
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {  // the thread's state, under an address-space limit
    return std::nullopt;
  }
}

// The same, detached; false when refused (the body is dropped, never run).
template <typename F>
[[nodiscard]] bool try_start_detached(F&& body) {
  auto thread = try_start_thread(std::forward<F>(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

// Runs `work` on `count` threads at once, this one among them, and returns
// once every one has ended. When no more threads can be started it runs on
// those it has.
void run_on_threads(size_t count, const std::function<void()>& work);

// For tests: while one lives, every start through this file after the first
// `allowed` is refused, as under a limit. One at a time.
class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(int allowed = 0);
  ~RefusedThreadStarts();
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

}  // namespace support
