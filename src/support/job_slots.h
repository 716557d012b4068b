#pragma once
// A counting bound on jobs that hold much memory while they run: text
// recognition engines, document parsing, analysis runs. Whatever a page sends,
// at most that many run at once; the others wait their turn.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

class JobSlots {
 public:
  explicit JobSlots(size_t count) : free_(count) {}
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // A taken slot, given back when it ends, on the thread that took it. A
  // thread that already holds a slot of the same bound gets an empty one at
  // once: heavy work nested in heavy work never waits for itself.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }

   private:
    friend class JobSlots;
    explicit Slot(JobSlots* owner) : owner_(owner) {}
    JobSlots* owner_;
  };

  [[nodiscard]] Slot acquire();
  // None when the deadline comes first.
  [[nodiscard]] std::optional<Slot> acquire_until(std::chrono::steady_clock::time_point deadline);

 private:
  bool held_by_this_thread() const;
  Slot take_locked();
  void release();

  std::mutex mutex_;
  std::condition_variable freed_;
  size_t free_;
};

inline constexpr size_t kHeavyJobSlots = 3;

// The process-wide bound of kHeavyJobSlots.
JobSlots& heavy_job_slots();

}  // namespace support
