#pragma once
// The text worker's memory: the data limit it was started under, what it
// uses now, and its end when a document needs more than the limit.
#include <cstdint>

namespace knowledge_parsing {

// RLIMIT_DATA as set for this process; 0 when there is none.
uint64_t data_limit_bytes();

// The private writable memory this process holds (VmData), which the limit
// is held against; 0 when it cannot be read.
uint64_t data_in_use_bytes();

// How many more copies of something that took `cost` bytes fit while a
// quarter of the limit stays free for the work they do; at most `wanted`.
unsigned copies_that_fit(uint64_t cost, unsigned wanted);

// From now on a failed allocation ends the process with
// kParserOutOfMemoryExit: a failed `new`, or an abort or fault just after a
// failed malloc or near the limit (libraries that abort when malloc fails).
// Nothing when the process has no data limit.
void end_at_memory_limit();

}  // namespace knowledge_parsing
