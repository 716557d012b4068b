/*
 * Builds the user-facing error texts for JSON values of the wrong type or range, and reads typed
 * scalars, string lists and records out of a Json value. describe_json_value names a found value,
 * and invalid_type and invalid_value wrap that name with the expected type. Each read function
 * checks the value's kind first and returns one of these texts as its error. read_optional_string
 * and read_string_list are built on read_string through TRY.
 */
#include "support/serde_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace support {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Whole floats print with a trailing ".0", as the page's reader does.
      std::string s = fmt::format("{}", d);
      // A float whose text has no point, exponent or "n" (as in inf or nan) gets ".0": 3.0 formats
      // as "3" and becomes "3.0", while 1e+20 keeps its exponent unchanged.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      return fmt::format("string {}", dump_json(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    // A non-negative number that the library stores as signed still counts as u64; a negative one
    // such as -1 has the right type but is out of range, so it is reported as an invalid value.
    if (v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return fail(invalid_value(v, "u64"));
  }
  return fail(invalid_type(v, "u64"));
}

Result<int64_t> read_i64(const Json& v) {
  // The library's is_number_integer is also true for unsigned numbers, so those are excluded here
  // and range-checked below: 2^63 fails as an invalid value, while 5 stored unsigned is accepted.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
    return fail(invalid_value(v, "i64"));
  }
  return fail(invalid_type(v, "i64"));
}

Result<std::optional<std::string>> read_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = TRY(read_string(v));
  return std::optional<std::string>(std::move(s));
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TRY(read_string(e)));
  return out;
}

Result<const Json*> read_struct(const Json& v, std::string_view struct_name) {
  if (!v.is_object()) return fail(invalid_type(v, fmt::format("struct {}", struct_name)));
  return &v;
}

}  // namespace support
