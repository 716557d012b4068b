#pragma once
// Starting threads where the system may refuse one (a limit on processes or
// on address space): a refusal is a value for the caller to handle, never an
// exception that ends the application. Nor does anything a thread's body
// throws: under an address-space limit a new thread's first allocation can
// fail, and an exception out of a thread ends the whole process.
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace support {

// Whether the next start is refused by a test's RefusedThreadStarts.
[[nodiscard]] bool thread_start_refused_for_test();
// Whether threads fail as they start, by a test's FailingThreadStarts.
[[nodiscard]] bool thread_start_fails_for_test();

// A line on standard error for a thread's failure that its work has no error
// to carry. Allocates nothing.
void note_thread_failure(const std::exception_ptr& error) noexcept;

// The failure as the user reads it: memory ran out, or the exception's text.
[[nodiscard]] std::string failure_text(const std::exception_ptr& error);

// The started thread, or none when the system (or a test) refused one. What
// the body throws goes to `failed` on the same thread (made the error of its
// work there), never out of it; what `failed` throws is only noted.
template <typename Body, typename Failed>
[[nodiscard]] std::optional<std::thread> try_start_thread(Body&& body, Failed&& failed) {
  if (thread_start_refused_for_test()) return std::nullopt;
  try {
    return std::thread([body = std::forward<Body>(body), failed = std::forward<Failed>(failed)]() mutable noexcept {
      try {
        if (thread_start_fails_for_test()) throw std::bad_alloc();
        body();
      } catch (...) {
        try {
          failed(std::current_exception());
        } catch (...) {
          note_thread_failure(std::current_exception());
        }
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {  // the thread's state, under an address-space limit
    return std::nullopt;
  }
}

// The same for work with no error to give: a failure is noted on standard error.
template <typename Body>
[[nodiscard]] std::optional<std::thread> try_start_thread(Body&& body) {
  return try_start_thread(std::forward<Body>(body), note_thread_failure);
}

// The same, detached; false when refused (the body is dropped, never run).
template <typename Body, typename Failed>
[[nodiscard]] bool try_start_detached(Body&& body, Failed&& failed) {
  auto thread = try_start_thread(std::forward<Body>(body), std::forward<Failed>(failed));
  if (!thread) return false;
  thread->detach();
  return true;
}

template <typename Body>
[[nodiscard]] bool try_start_detached(Body&& body) {
  return try_start_detached(std::forward<Body>(body), note_thread_failure);
}

// Runs `work` on `count` threads at once, this one among them, and returns
// once every one has ended. When no more threads can be started it runs on
// those it has. What `work` throws on any of them is thrown here, once all
// have ended.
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

// For tests: while one lives, every thread started through this file throws
// std::bad_alloc before its body runs, as a thread that gets no memory at its
// start under an address-space limit.
class FailingThreadStarts {
 public:
  FailingThreadStarts();
  ~FailingThreadStarts();
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;
};

}  // namespace support
