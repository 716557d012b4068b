#include "support/job_slots.h"

namespace support {

JobSlots::Slot JobSlots::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
  return Slot(this);
}

std::optional<JobSlots::Slot> JobSlots::acquire_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [&] { return free_ > 0; })) return std::nullopt;
  --free_;
  return Slot(this);
}

void JobSlots::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

JobSlots& heavy_job_slots() {
  static JobSlots slots(kHeavyJobSlots);
  return slots;
}

}  // namespace support
