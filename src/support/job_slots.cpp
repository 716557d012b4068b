/*
 * Counts free slots under a mutex and wakes one waiter per release. A thread-local list records
 * which bounds the current thread holds, so a nested acquire returns an empty Slot, whose
 * destructor releases nothing.
 */
#include "support/job_slots.h"

#include <algorithm>
#include <vector>

namespace support {
namespace {

// The bounds of which this thread holds a slot.
thread_local std::vector<const JobSlots*> held_here;

}  // namespace

bool JobSlots::held_by_this_thread() const {
  return std::find(held_here.begin(), held_here.end(), this) != held_here.end();
}

JobSlots::Slot JobSlots::take_locked() {
  --free_;
  held_here.push_back(this);
  return Slot(this);
}

JobSlots::Slot JobSlots::acquire() {
  // The empty Slot pushes no entry, so the list holds this bound once per real slot.
  if (held_by_this_thread()) return Slot(nullptr);
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return free_ > 0; });
  return take_locked();
}

std::optional<JobSlots::Slot> JobSlots::acquire_until(std::chrono::steady_clock::time_point deadline) {
  if (held_by_this_thread()) return Slot(nullptr);
  std::unique_lock lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [&] { return free_ > 0; })) return std::nullopt;
  return take_locked();
}

void JobSlots::release() {
  if (auto it = std::find(held_here.begin(), held_here.end(), this); it != held_here.end()) held_here.erase(it);
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // Notified after the lock is dropped, so the woken waiter does not block on it.
  freed_.notify_one();
}

JobSlots& heavy_job_slots() {
  static JobSlots slots(kHeavyJobSlots);
  return slots;
}

}  // namespace support
