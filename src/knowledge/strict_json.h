#pragma once
// The JSON reader of the knowledge files: the whole text is one document
// (white space around it only), and a key repeated in any object fails it.
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace knowledge {

// The error is the reader's description ("duplicate field `id`", "parse
// error at line 1, column 5: ...").
[[nodiscard]] support::Result<support::Json> parse_strict_json(std::string_view text);

}  // namespace knowledge
