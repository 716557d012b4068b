/*
 * Formats an operating-system error number as its system text followed by the number.
 */
#include "support/result.h"

#include <cstring>

#include <fmt/format.h>

namespace support {

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace support
