/*
 * Tests support::JobSlots, a bound on how many jobs hold a slot at once. acquire waits for a free
 * slot and returns a Slot that gives it back when it is destroyed; acquire_until gives up at a
 * deadline with an empty result. A thread that already holds a slot gets a nested one at once, and
 * releasing that nested slot keeps the real one taken. Recorder counts the peak of jobs running at
 * the same time.
 */
#include "support/job_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Jobs that record how many of them run at once.
struct Recorder {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};

  void job() {
    int now = ++running;
    // Raises most to now unless another thread recorded more; a failed compare_exchange_weak
    // reloads seen, so with seen 2 and now 3 the loop stores 3, and it stops once seen is 3 or
    // more.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The sleep keeps jobs overlapping, so with enough threads the peak reaches the slot count.
    std::this_thread::sleep_for(5ms);
    --running;
    ++done;
  }
};

}  // namespace

TEST(JobSlots, NoMoreJobsRunThanSlotsAndEveryOneRuns) {
  for (size_t slots : {1u, 3u}) {
    support::JobSlots bound(slots);
    Recorder recorder;
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
      threads.emplace_back([&] {
        auto slot = bound.acquire();
        recorder.job();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(recorder.done, 40) << slots;
    EXPECT_EQ(recorder.most, static_cast<int>(slots)) << slots;
  }
}

TEST(JobSlots, AWaitEndsAtItsDeadlineAndASlotComesBack) {
  support::JobSlots bound(1);
  // Asked from another thread than the holder's.
  auto try_for = [&](std::chrono::milliseconds wait) {
    bool got = false;
    // A separate thread is used so that the holder's nested acquire does not apply and the wait is
    // real.
    std::thread([&] { got = bound.acquire_until(std::chrono::steady_clock::now() + wait).has_value(); }).join();
    return got;
  };
  {
    auto held = bound.acquire();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(try_for(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // Moving the slot keeps it taken, so even a zero wait fails.
    support::JobSlots::Slot moved = std::move(held);
    EXPECT_FALSE(try_for(0ms));
  }
  // Given back when the holder ended.
  EXPECT_TRUE(try_for(1s));
}

TEST(JobSlots, AHolderAskingAgainDoesNotWaitForItself) {
  support::JobSlots bound(1);
  auto outer = bound.acquire();
  // The holder's own thread asking again gets a slot at once instead of waiting 50 ms for itself.
  auto inner = bound.acquire_until(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(inner) << "the nested request waited for the slot its own thread holds";
  { auto again = bound.acquire(); }
  // Another thread still waits for the one slot.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    auto slot = bound.acquire();
    taken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken);
  // Dropping the nested slot must not free the one outer holds, so the other thread stays waiting.
  inner.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taken) << "an empty nested slot gave the real one back";
  { support::JobSlots::Slot released = std::move(outer); }
  other.join();
  EXPECT_TRUE(taken);
}
