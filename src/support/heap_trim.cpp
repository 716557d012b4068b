#include "support/heap_trim.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>

#include "support/threads.h"

namespace support {
namespace {

std::mutex trim_mutex;
bool trimming = false;
bool trim_again = false;
// Below the threads that serve: a request meanwhile gets the processor.
constexpr int kTrimNice = 10;

}  // namespace

void trim_heap_in_background() {
  {
    std::lock_guard lock(trim_mutex);
    if (trimming) {
      trim_again = true;
      return;
    }
    trimming = true;
  }
  auto stand_down = [](const std::exception_ptr&) {
    std::lock_guard lock(trim_mutex);
    trimming = false;
    trim_again = false;
  };
  // A thread that failed at its start stands down too, so later trims still run.
  const bool started = try_start_detached([] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kTrimNice);
    for (;;) {
      ::malloc_trim(0);
      std::lock_guard lock(trim_mutex);
      if (!trim_again) {
        trimming = false;
        return;
      }
      trim_again = false;
    }
  }, stand_down);
  if (!started) stand_down(nullptr);
}

void release_in_background(std::shared_ptr<void> held, bool trim) {
  // Refused, the body is dropped here, and `held` with it.
  const bool started = try_start_detached([held = std::move(held), trim]() mutable {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kTrimNice);
    held.reset();
    if (trim) trim_heap_in_background();
  });
  if (!started && trim) trim_heap_in_background();
}

}  // namespace support
