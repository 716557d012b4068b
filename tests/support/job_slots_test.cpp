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
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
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
  {
    auto held = bound.acquire();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(bound.acquire_until(started + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  }
  // Given back when the holder ended.
  EXPECT_TRUE(bound.acquire_until(std::chrono::steady_clock::now() + 1s));
  auto moved = bound.acquire();
  support::JobSlots::Slot other = std::move(moved);
  EXPECT_FALSE(bound.acquire_until(std::chrono::steady_clock::now()));
}
