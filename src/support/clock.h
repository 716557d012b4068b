#pragma once
#include <cstdint>

namespace support {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
uint64_t unix_now_secs();

}  // namespace support
