#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_writer.h"
#include "support/result.h"

namespace support {

// Members keep the order they were written in: replies follow the record
// layouts member by member.
using Json = nlohmann::ordered_json;

// Serialises outside data without throwing on invalid UTF-8.
inline std::string dump_json(const Json& value, int indent = -1) {
  return write_json(value, indent, Json::error_handler_t::replace);
}

// A JavaScript string literal for text that goes into a script.
inline std::string js_string_literal(const std::string& text) {
  return dump_json(Json(text));
}

// Deeper than any document we read. Copying, dumping and walking a value
// recurse per level, so text nested deeper is refused before it is parsed.
inline constexpr size_t kMaxJsonDepth = 512;

// Whether the text's arrays and objects nest deeper than `limit`: a plain
// scan, so that nothing recursive ever sees a deeper value. Invalid text
// may pass; the parser refuses it.
[[nodiscard]] bool json_nests_deeper_than(std::string_view text, size_t limit = kMaxJsonDepth);

// The reader's text for a document refused by the depth check.
std::string json_too_deep_text();

// Parses outside JSON after the depth check. The error is the reader's text,
// which each caller puts into its own parse-error answer.
template <typename J = Json>
[[nodiscard]] Result<J> parse_json(std::string_view text) {
  if (json_nests_deeper_than(text)) return fail(json_too_deep_text());
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    return fail(e.what());
  }
}

}  // namespace support
