/*
 * Converts between support::Json and YamlValue in both directions. yaml_from_json maps each JSON
 * type onto a YamlValue kind recursively and cannot fail. json_from_yaml walks back the other way,
 * ignores tags, and fails only when a mapping key has no JSON member name.
 */
#include "mcp_config/yaml_json.h"

#include <cmath>
#include <cstdlib>

namespace mcp_config {

YamlValue yaml_from_json(const support::Json& v) {
  switch (v.type()) {
    case support::Json::value_t::boolean: return YamlValue::from_bool(v.get<bool>());
    // from_int turns a non-negative signed integer into UInt, so 5 read as signed or as unsigned
    // gives equal values.
    case support::Json::value_t::number_integer: return YamlValue::from_int(v.get<int64_t>());
    case support::Json::value_t::number_unsigned: return YamlValue::from_uint(v.get<uint64_t>());
    case support::Json::value_t::number_float: return YamlValue::from_float(v.get<double>());
    case support::Json::value_t::string: return YamlValue::from_text(v.get<std::string>());
    case support::Json::value_t::array: {
      auto out = YamlValue::sequence();
      for (const auto& item : v) out.items.push_back(yaml_from_json(item));
      return out;
    }
    case support::Json::value_t::object: {
      auto out = YamlValue::mapping();
      for (auto it = v.begin(); it != v.end(); ++it)
        out.entries.push_back({YamlValue::from_text(it.key()), yaml_from_json(it.value())});
      return out;
    }
    // JSON null, and any type not listed above, becomes YAML null.
    default: return YamlValue::null();
  }
}

namespace {

// Scalar keys become their text: 1 gives "1", a float 2 gives "2.0" and true gives "true". Null,
// sequence and mapping keys fail, and so do infinite and NaN floats.
support::Result<std::string> member_name(const YamlValue& key) {
  switch (key.kind) {
    case YamlValue::Kind::String: return key.text;
    case YamlValue::Kind::Bool: return std::string(key.boolean ? "true" : "false");
    case YamlValue::Kind::Int: return std::to_string(key.int_value);
    case YamlValue::Kind::UInt: return std::to_string(key.uint_value);
    case YamlValue::Kind::BigInt: return key.text;
    case YamlValue::Kind::Float:
      if (!std::isfinite(key.float_value)) return support::fail(std::string("float key must be finite"));
      return format_yaml_float(key.float_value);
    default: return support::fail(std::string("key must be a string"));
  }
}

}  // namespace

support::Result<support::Json> json_from_yaml(const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::Null: return support::Json(nullptr);
    case YamlValue::Kind::Bool: return support::Json(v.boolean);
    case YamlValue::Kind::Int: return support::Json(v.int_value);
    case YamlValue::Kind::UInt: return support::Json(v.uint_value);
    // JSON numbers here are 64-bit at most: the page sees the nearest float.
    case YamlValue::Kind::BigInt: return support::Json(std::strtod(v.text.c_str(), nullptr));
    case YamlValue::Kind::Float: return support::Json(v.float_value);
    case YamlValue::Kind::String: return support::Json(v.text);
    case YamlValue::Kind::Sequence: {
      auto out = support::Json::array();
      for (const auto& item : v.items) out.push_back(TRY(json_from_yaml(item)));
      return out;
    }
    case YamlValue::Kind::Mapping: {
      auto out = support::Json::object();
      // Distinct YAML keys can give the same name, such as 1 and "1". operator[] then assigns, so
      // the later entry's value wins. Any failing key or value ends the whole conversion through
      // TRY.
      for (const auto& e : v.entries) out[TRY(member_name(e.key))] = TRY(json_from_yaml(e.value));
      return out;
    }
  }
  // Reached only if kind holds a value outside the enum.
  return support::Json(nullptr);
}

}  // namespace mcp_config
