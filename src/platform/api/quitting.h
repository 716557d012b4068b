#pragma once
#include <atomic>

namespace platform {

// Set once the application has begun to end, by any road; never cleared.
// Setting it is async-signal-safe (a lock-free store), so a termination
// signal's handler sets it at once. From then on no page is loaded and no web
// process started, and work the end cuts short is not a failure of what it
// worked on.
extern std::atomic<bool> quit_begun;

inline void mark_quit_begun() noexcept { quit_begun.store(true, std::memory_order_release); }
inline bool quitting() noexcept { return quit_begun.load(std::memory_order_acquire); }

}  // namespace platform
