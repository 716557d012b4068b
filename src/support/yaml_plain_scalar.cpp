/*
 * Classifies an untagged plain YAML scalar by checking its text against the core schema's forms in
 * a fixed order with simple loops: null and boolean words, 0o and 0x integers, signed decimals,
 * floats, infinities and NaN, and otherwise text.
 */
#include "support/yaml_plain_scalar.h"

namespace support {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run fails, so a bare "0x" or a lone sign is not taken as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Skips a run of digits; returns how many there were.
size_t skip_digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - start;
}

bool is_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // A leading point needs digits after it (".5"), while after integer digits the fraction may be
  // empty ("5.").
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (skip_digits(s, i) == 0) return false;
  } else {
    if (skip_digits(s, i) == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      skip_digits(s, i);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (skip_digits(s, i) == 0) return false;
  }
  return i == s.size();
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

}  // namespace

PlainScalar classify_plain_scalar(std::string_view s) {
  if (s.empty() || one_of(s, {"~", "null", "Null", "NULL"})) return PlainScalar::Null;
  if (one_of(s, {"true", "True", "TRUE"})) return PlainScalar::True;
  if (one_of(s, {"false", "False", "FALSE"})) return PlainScalar::False;
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal_digit)) return PlainScalar::Octal;
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex_digit)) return PlainScalar::Hex;
  // Decimal is tried before Float because every signed digit run also matches is_float: "-12" is
  // Decimal, while "-12." and "1e3" are Float.
  std::string_view unsigned_part = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (all_of(unsigned_part, is_digit)) return PlainScalar::Decimal;
  if (is_float(s)) return PlainScalar::Float;
  // Matching the sign-stripped part lets "+.inf" and "-.inf" through; only a leading '-' makes it
  // NegativeInfinity.
  if (one_of(unsigned_part, {".inf", ".Inf", ".INF"}))
    return s[0] == '-' ? PlainScalar::NegativeInfinity : PlainScalar::Infinity;
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return PlainScalar::NaN;
  return PlainScalar::Text;
}

}  // namespace support
