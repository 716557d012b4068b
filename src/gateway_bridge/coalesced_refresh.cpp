#include "gateway_bridge/coalesced_refresh.h"

#include "support/threads.h"

namespace gateway_bridge {

void CoalescedRefresh::request(std::function<void()> refresh) const {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->refresh = std::move(refresh);
    if (slot_->running) {
      slot_->again = true;
      return;
    }
    slot_->running = true;
  }
  // A pass that failed (memory ran out) ends the thread; a later request
  // starts again.
  auto failed = [slot = slot_](const std::exception_ptr& error) {
    support::note_thread_failure(error);
    std::lock_guard lock(slot->mutex);
    slot->running = false;
    slot->again = false;
  };
  if (support::try_start_detached([slot = slot_] { run_passes(slot); }, failed)) return;
  // No thread: a later request tries again.
  std::lock_guard lock(slot_->mutex);
  slot_->running = false;
  slot_->again = false;
}

void CoalescedRefresh::run_passes(const std::shared_ptr<Slot>& slot) {
  for (;;) {
    std::function<void()> refresh;
    {
      std::lock_guard lock(slot->mutex);
      refresh = slot->refresh;
    }
    if (refresh) refresh();
    std::lock_guard lock(slot->mutex);
    if (!slot->again) {
      slot->running = false;
      return;
    }
    slot->again = false;
  }
}

}  // namespace gateway_bridge
