#pragma once
// Gives the heap's free pages back to the system off the caller's thread: a
// trim walks every arena, each under its lock, and over a large heap takes
// long enough to show in whatever the caller serves next.

namespace support {

// Trims on a thread of its own; a call while one runs makes it trim once
// more when done. Without a thread, nothing is trimmed.
void trim_heap_in_background();

}  // namespace support
