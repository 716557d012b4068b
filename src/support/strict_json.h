#pragma once
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace support {

// Parses one JSON document whose every object names each member once;
// anything but white space around the value is refused, a byte-order mark
// included. The error is the reader's text ("duplicate field `user`"...).
[[nodiscard]] Result<Json> parse_json_strict(std::string_view text);

}  // namespace support
