#pragma once
// How an untagged plain YAML scalar reads under the core schema. Plain loops
// only: a value of any length (a 50,000-digit number) is typed without
// recursion.
#include <string_view>

namespace support {

enum class PlainScalar {
  Null,
  True,
  False,
  Decimal,  // [-+]?[0-9]+, of any length
  Octal,    // 0o[0-7]+
  Hex,      // 0x[0-9a-fA-F]+
  Float,    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  Infinity,
  NegativeInfinity,
  NaN,
  Text,
};

PlainScalar classify_plain_scalar(std::string_view s);

}  // namespace support
