/*
 * Scans JSON text for bracket depth without parsing it.
 */
#include "support/json.h"

#include <fmt/format.h>

namespace support {

bool json_nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings are skipped; after a backslash the next character is skipped too, so
    // "\"" does not close the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, the third '[' of "[[[" makes depth 3 and returns true.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string json_too_deep_text() { return fmt::format("nesting deeper than {} levels", kMaxJsonDepth); }

}  // namespace support
