/*
 * Reads the system clock as whole seconds since the Unix epoch, clamping a pre-1970 reading to
 * zero.
 */
#include "support/clock.h"

#include <chrono>

namespace support {

uint64_t unix_now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace support
