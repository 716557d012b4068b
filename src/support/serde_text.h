#pragma once
// Reading typed values out of JSON with the error texts pages see:
// "invalid type: integer `5`, expected a string", "missing field `name`"...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace support {

// How a found value is described: "integer `5`", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(const Json& found, std::string_view expected);  // "invalid value: {}, expected {}"
std::string missing_field(std::string_view name);                          // "missing field `{}`"
std::string duplicate_field(std::string_view name);                        // "duplicate field `{}`"

[[nodiscard]] Result<std::string> read_string(const Json& value);                 // expected "a string"
[[nodiscard]] Result<bool> read_bool(const Json& value);                          // expected "a boolean"
[[nodiscard]] Result<uint64_t> read_u64(const Json& value);                       // expected "u64"
[[nodiscard]] Result<int64_t> read_i64(const Json& value);                        // expected "i64"
[[nodiscard]] Result<std::optional<std::string>> read_optional_string(const Json& value);  // null: none
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Json& value);        // "a sequence"

// Takes one member of a record the way the page's JSON reader does: a
// repeated member is refused, a wrong type named.
template <typename T, typename Read>
[[nodiscard]] Status take_member(std::string_view name, const Json& value, Read read, std::optional<T>& slot) {
  if (slot) return fail(duplicate_field(name));
  auto taken = read(value);
  if (!taken) return fail(std::move(taken.error()));
  slot = std::move(*taken);
  return {};
}

// For a record argument: the object's members, or the invalid-type text with
// "struct <Name>" as the expected type.
[[nodiscard]] Result<const Json*> read_struct(const Json& value, std::string_view struct_name);

}  // namespace support
