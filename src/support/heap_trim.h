#pragma once
// Gives the heap's free pages back to the system off the caller's thread: a
// trim walks every arena, each under its lock, and over a large heap takes
// long enough to show in whatever the caller serves next.
#include <memory>

namespace support {

// Trims on a thread of its own; a call while one runs makes it trim once
// more when done. Without a thread, nothing is trimmed.
void trim_heap_in_background();

// Drops `held` on a thread of its own, below the threads that serve: what
// is made of many blocks takes a while to free. Then, with `trim`, trims as
// above. Without a thread, drops it here and trims as above.
void release_in_background(std::shared_ptr<void> held, bool trim);

}  // namespace support
