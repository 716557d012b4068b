#pragma once
// Parsing one JSON document the way our record readers expect: white space
// may surround it, and an object that names a key twice is refused.
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace support {

// The error is the parser's text, or "duplicate field `{}`".
[[nodiscard]] Result<Json> parse_json_strict(std::string_view text);

}  // namespace support
