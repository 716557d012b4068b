#pragma once
// Walking UTF-8 text by Unicode scalar value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// White space as Unicode defines it (the White_Space property).
bool is_unicode_space(uint32_t cp);

// The scalar value starting at `i` and its length in bytes; a broken sequence
// reads as one byte holding U+FFFD.
struct CodePoint {
  uint32_t value;
  size_t length;
};
CodePoint code_point_at(std::string_view text, size_t i);

size_t count_scalars(std::string_view text);
size_t count_non_space(std::string_view text);

// The first `max` scalar values of the text.
std::string_view first_scalars(std::string_view text, size_t max);

}  // namespace support
