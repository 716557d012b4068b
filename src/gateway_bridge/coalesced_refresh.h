#pragma once
// A refresh that runs on one thread at a time. A request while a pass runs
// asks for one more pass after it, however many requests come meanwhile: no
// request waits, and none starts a thread of its own.
#include <functional>
#include <memory>
#include <mutex>

namespace gateway_bridge {

class CoalescedRefresh {
 public:
  // Runs `refresh` on a new detached thread when no pass runs (the quit
  // never waits for it); else keeps it for the one pass that follows.
  void request(std::function<void()> refresh) const;

 private:
  struct Slot {
    std::mutex mutex;
    bool running = false;
    bool again = false;
    std::function<void()> refresh;  // the latest asked for
  };
  static void run_passes(const std::shared_ptr<Slot>& slot);

  // Copies share the slot; the running thread holds it too, so it may
  // outlive every copy.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace gateway_bridge
