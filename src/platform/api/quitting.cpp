/*
 * Defines the process-wide quit flag, which starts unset.
 */
#include "platform/api/quitting.h"

namespace platform {

static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

std::atomic<bool> quit_begun{false};

}  // namespace platform
