#pragma once
#include <string>

#include "support/result.h"

namespace support {

// The address as the URL parser reads it (scheme and host checked,
// normalised), or the parser's error text.
[[nodiscard]] Result<std::string> parse_url(const std::string& text);

}  // namespace support
