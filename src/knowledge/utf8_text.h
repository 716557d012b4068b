#pragma once
// Character arithmetic on UTF-8 text: characters are Unicode scalar values,
// counted by their lead bytes.
#include <cstddef>
#include <string_view>

namespace knowledge {

inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += is_utf8_continuation(c) ? 0 : 1;
  return n;
}

// The byte length of the first `chars` characters (all of them when fewer).
inline size_t prefix_bytes(std::string_view text, size_t chars) {
  size_t i = 0;
  while (i < text.size() && chars > 0) {
    ++i;
    while (i < text.size() && is_utf8_continuation(text[i])) ++i;
    --chars;
  }
  return i;
}

// The last `chars` characters (the whole text when it is shorter).
inline std::string_view last_chars(std::string_view text, size_t chars) {
  size_t i = text.size();
  while (i > 0 && chars > 0) {
    --i;
    while (i > 0 && is_utf8_continuation(text[i])) --i;
    --chars;
  }
  return text.substr(i);
}

}  // namespace knowledge
