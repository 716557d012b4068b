/*
 * Implements YamlValue. Factory functions set the kind and one payload field, and get and count
 * look entries up by text key. Equality is structural, and hash_yaml_value agrees with it. The
 * file also resolves plain scalars under the core schema and formats floats for the reader and the
 * JSON conversion. Integers are normalized so each non-negative one is UInt and only negatives are
 * Int; equality and hashing depend on this because they compare kind first.
 */
#include "mcp_config/yaml_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "support/yaml_plain_scalar.h"

namespace mcp_config {

YamlValue YamlValue::null() { return YamlValue{}; }
YamlValue YamlValue::from_bool(bool b) {
  YamlValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
YamlValue YamlValue::from_int(int64_t i) {
  // Normalizing here makes from_int(3) == from_uint(3) true, since operator== rejects differing
  // kinds.
  if (i >= 0) return from_uint(static_cast<uint64_t>(i));
  YamlValue v;
  v.kind = Kind::Int;
  v.int_value = i;
  return v;
}
YamlValue YamlValue::from_uint(uint64_t u) {
  YamlValue v;
  v.kind = Kind::UInt;
  v.uint_value = u;
  return v;
}
YamlValue YamlValue::from_float(double d) {
  YamlValue v;
  v.kind = Kind::Float;
  v.float_value = d;
  return v;
}
YamlValue YamlValue::from_text(std::string s) {
  YamlValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
YamlValue YamlValue::from_big_int(std::string digits) {
  YamlValue v;
  v.kind = Kind::BigInt;
  v.text = std::move(digits);
  return v;
}
YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind = Kind::Sequence;
  v.items = std::move(items);
  return v;
}
YamlValue YamlValue::mapping(std::vector<YamlEntry> entries) {
  YamlValue v;
  v.kind = Kind::Mapping;
  v.entries = std::move(entries);
  return v;
}

// A linear scan that returns the first match. Non-text keys never match, so the key 1 is not found
// by "1".
const YamlValue* YamlValue::get(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  for (const auto& e : entries)
    if (e.key.is_text() && e.key.text == key) return &e.value;
  return nullptr;
}

size_t YamlValue::count(std::string_view key) const {
  size_t n = 0;
  if (is_mapping())
    for (const auto& e : entries)
      if (e.key.is_text() && e.key.text == key) ++n;
  return n;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  // Kind and tag must both match, so a "!local"-tagged "a" differs from a plain "a".
  if (a.kind != b.kind || a.tag != b.tag) return false;
  switch (a.kind) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.boolean == b.boolean;
    case YamlValue::Kind::Int: return a.int_value == b.int_value;
    case YamlValue::Kind::UInt: return a.uint_value == b.uint_value;
    case YamlValue::Kind::Float:
      // Any two NaNs count as equal so that duplicate-key checks find repeated .nan keys; 0.0 and
      // -0.0 already compare equal.
      return a.float_value == b.float_value || (std::isnan(a.float_value) && std::isnan(b.float_value));
    case YamlValue::Kind::BigInt:
    case YamlValue::Kind::String: return a.text == b.text;
    case YamlValue::Kind::Sequence: return a.items == b.items;
    // Order matters: {a: 1, b: 2} differs from {b: 2, a: 1}.
    case YamlValue::Kind::Mapping: return a.entries == b.entries;
  }
  return false;
}

namespace {

size_t mix_hash(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

size_t hash_yaml_value(const YamlValue& v) {
  // Tag and kind seed every hash, matching the first check in operator==.
  size_t h = mix_hash(std::hash<std::string>{}(v.tag), static_cast<size_t>(v.kind));
  switch (v.kind) {
    case YamlValue::Kind::Null: return h;
    case YamlValue::Kind::Bool: return mix_hash(h, v.boolean);
    case YamlValue::Kind::Int: return mix_hash(h, std::hash<int64_t>{}(v.int_value));
    case YamlValue::Kind::UInt: return mix_hash(h, std::hash<uint64_t>{}(v.uint_value));
    case YamlValue::Kind::Float:
      // Every NaN equals every other; 0.0 equals -0.0.
      if (std::isnan(v.float_value)) return mix_hash(h, 1);
      // Zero is folded to +0.0 so that -0.0, which compares equal to it, hashes alike.
      return mix_hash(h, std::hash<double>{}(v.float_value == 0 ? 0.0 : v.float_value));
    case YamlValue::Kind::BigInt:
    case YamlValue::Kind::String: return mix_hash(h, std::hash<std::string>{}(v.text));
    case YamlValue::Kind::Sequence:
      for (const auto& item : v.items) h = mix_hash(h, hash_yaml_value(item));
      return h;
    case YamlValue::Kind::Mapping:
      // Entries are mixed in order, matching the order-sensitive equality.
      for (const auto& e : v.entries) h = mix_hash(mix_hash(h, hash_yaml_value(e.key)), hash_yaml_value(e.value));
      return h;
  }
  return h;
}

// ---- scalar typing (YAML core schema) ----

namespace {

std::optional<uint64_t> parse_radix(std::string_view digits, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Overflow, trailing characters and empty input all fail, so "12x" and an over-long run of
  // digits give nullopt.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

YamlValue decimal_value(std::string_view s) {
  // A sign with magnitude zero gives UInt 0, so "-0" reads as 0.
  bool negative = s.front() == '-';
  std::string_view digits = (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
  if (auto mag = parse_radix(digits, 10)) {
    if (!negative || *mag == 0) return YamlValue::from_uint(*mag);
    // Magnitudes up to INT64_MAX + 1 fit. For 9223372036854775808, the unsigned 0 - mag wraps to
    // the bit pattern of INT64_MIN. Larger magnitudes fall through below.
    if (*mag <= static_cast<uint64_t>(INT64_MAX) + 1) return YamlValue::from_int(static_cast<int64_t>(0 - *mag));
  }
  // Beyond 64 bits: keep the digits, never round them to a float.
  size_t first = digits.find_first_not_of('0');
  // Leading zeros are stripped, so "-0018446744073709551616" becomes BigInt
  // "-18446744073709551616".
  return YamlValue::from_big_int((negative ? "-" : "") + std::string(digits.substr(first)));
}

}  // namespace

YamlValue resolve_plain_scalar(const std::string& s) {
  using support::PlainScalar;
  switch (support::classify_plain_scalar(s)) {
    case PlainScalar::Null: return YamlValue::null();
    case PlainScalar::True: return YamlValue::from_bool(true);
    case PlainScalar::False: return YamlValue::from_bool(false);
    case PlainScalar::Octal:
      // substr(2) skips the two-character prefix. A value too large for 64 bits stays a text
      // rather than becoming a BigInt.
      if (auto v = parse_radix(std::string_view(s).substr(2), 8)) return YamlValue::from_uint(*v);
      return YamlValue::from_text(s);
    case PlainScalar::Hex:
      if (auto v = parse_radix(std::string_view(s).substr(2), 16)) return YamlValue::from_uint(*v);
      return YamlValue::from_text(s);
    case PlainScalar::Decimal: return decimal_value(s);
    case PlainScalar::Float: return YamlValue::from_float(std::strtod(s.c_str(), nullptr));
    case PlainScalar::Infinity: return YamlValue::from_float(INFINITY);
    case PlainScalar::NegativeInfinity: return YamlValue::from_float(-INFINITY);
    case PlainScalar::NaN: return YamlValue::from_float(NAN);
    case PlainScalar::Text: return YamlValue::from_text(s);
  }
  return YamlValue::from_text(s);
}

std::string format_yaml_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", d);
  // fmt prints 3.0 as "3", so ".0" goes at the end. For "1e+20", it goes before the "e".
  if (s.find('.') == std::string::npos) {
    size_t e = s.find_first_of("eE");
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

}  // namespace mcp_config
