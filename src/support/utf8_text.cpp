/*
 * Decodes UTF-8 one scalar at a time with code_point_at, which the counting and truncating helpers
 * use to step through text, so a broken byte counts as one scalar and advances one byte.
 */
#include "support/utf8_text.h"

namespace support {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

CodePoint code_point_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  // Lead bytes C2–DF start 2-byte sequences, Ex 3-byte and F0–F4 4-byte ones; C0, C1, continuation
  // bytes and F5 upward read as U+FFFD. The mask on the next line keeps the lead's payload bits:
  // for len 3, 0x7F>>3 is 0x0F.
  size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, len};
}

size_t count_scalars(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += code_point_at(text, i).length) ++n;
  return n;
}

size_t count_non_space(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    CodePoint cp = code_point_at(text, i);
    if (!is_unicode_space(cp.value)) ++n;
    i += cp.length;
  }
  return n;
}

std::string_view first_scalars(std::string_view text, size_t max) {
  size_t i = 0;
  for (size_t n = 0; n < max && i < text.size(); ++n) i += code_point_at(text, i).length;
  return text.substr(0, i);
}

}  // namespace support
