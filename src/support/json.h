#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace support {

// Members keep the order they were written in: replies follow the record
// layouts member by member.
using Json = nlohmann::ordered_json;

// Serialises outside data without throwing on invalid UTF-8.
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A JavaScript string literal for text that goes into a script.
inline std::string js_string_literal(const std::string& text) {
  return dump_json(Json(text));
}

}  // namespace support
