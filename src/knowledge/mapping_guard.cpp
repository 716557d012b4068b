/*
 * Keeps a fixed table of guarded address ranges and a SIGBUS handler that is installed once, on
 * the first guard. guard claims a free slot with a compare-exchange and publishes the range;
 * release clears it so the slot can be reused. The handler checks the fault address against every
 * slot with a nonzero start, maps a private zero page over the faulting page and marks that slot
 * damaged. A fault outside every range, or a failed mapping, goes to the earlier handler or ends
 * the process through the default action.
 */
#include "knowledge/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace knowledge {
namespace {

constexpr int kGuardSlots = 256;

// Read by the signal handler: plain atomics, no locks.
struct GuardSlot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};

GuardSlot guard_slots[kGuardSlots];
uintptr_t guard_page_size = 4096;
// Filled in by sigaction at install; the handler forwards every fault it does not absorb to it.
struct sigaction handler_before {};

void on_bus_error(int sig, siginfo_t* info, void* context) {
  // errno is restored on every return, because the mmap call below may change it.
  const int saved_errno = errno;
  // Raised by a fault (not sent by a program): its address is meaningful.
  if (info && info->si_code > 0) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (auto& slot : guard_slots) {
      const uintptr_t start = slot.start.load(std::memory_order_acquire);
      if (start == 0 || at < start || at >= slot.end.load(std::memory_order_acquire)) continue;
      void* page = reinterpret_cast<void*>(at & ~(guard_page_size - 1));
      // MAP_FIXED puts a zero page over the faulting one, so the interrupted read resumes and
      // reads zeros.
      if (::mmap(page, guard_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        slot.damaged.store(true, std::memory_order_release);
        errno = saved_errno;
        return;
      }
      // A failed mapping ends the search, and the fault is forwarded.
      break;
    }
  }
  errno = saved_errno;
  if (handler_before.sa_flags & SA_SIGINFO) {
    handler_before.sa_sigaction(sig, info, context);
    return;
  }
  if (handler_before.sa_handler != SIG_DFL && handler_before.sa_handler != SIG_IGN) {
    handler_before.sa_handler(sig);
    return;
  }
  // The process ends by the signal, as it would have without us: pending
  // while this handler runs, delivered when it returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(SIGBUS, &fallback, nullptr);
  (void)::raise(SIGBUS);
}

void install_bus_error_handler() {
  guard_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  // SA_ONSTACK runs the handler on an alternate signal stack when the thread has one.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGBUS, &action, &handler_before);
}

}  // namespace

std::optional<MappingGuard> MappingGuard::guard(const void* start, size_t length) {
  static std::once_flag installed;
  // The handler is installed even when the range below is refused.
  std::call_once(installed, install_bus_error_handler);
  const auto from = reinterpret_cast<uintptr_t>(start);
  // A zero start is what the handler reads as a free slot, so it cannot be guarded.
  if (from == 0 || length == 0) return std::nullopt;
  for (int i = 0; i < kGuardSlots; ++i) {
    bool expected = false;
    if (!guard_slots[i].taken.compare_exchange_strong(expected, true)) continue;
    // End is stored before start: the handler only uses a slot once its start is nonzero, so it
    // never pairs a new start with an old end.
    guard_slots[i].damaged.store(false, std::memory_order_relaxed);
    guard_slots[i].end.store(from + length, std::memory_order_release);
    guard_slots[i].start.store(from, std::memory_order_release);
    return MappingGuard(i);
  }
  return std::nullopt;
}

MappingGuard::MappingGuard(MappingGuard&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

MappingGuard& MappingGuard::operator=(MappingGuard&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

MappingGuard::~MappingGuard() { release(); }

void MappingGuard::release() {
  if (slot_ < 0) return;
  auto& slot = guard_slots[slot_];
  // Start is cleared first, so the handler stops matching this range before the slot is offered
  // for reuse.
  slot.start.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.taken.store(false, std::memory_order_release);
  slot_ = -1;
}

bool MappingGuard::damaged() const {
  // A moved-from or released guard reports that it is not damaged.
  return slot_ >= 0 && guard_slots[slot_].damaged.load(std::memory_order_acquire);
}

}  // namespace knowledge
