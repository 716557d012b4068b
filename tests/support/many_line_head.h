#pragma once
// Request heads that cost a server much once parsed: many tiny header lines,
// each with a name of its own ("a0b:"), so each is an entry of its own (10,000
// of them fit the 64 KiB head limit and would parse to about 1.1 MB), or a
// few long ones that fill the head limit.
#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

// `start` (the request line and any header lines, each ending in CR LF),
// then `lines` header lines with values of `value_bytes` each and the blank
// line that ends the head.
inline std::string filled_head(std::string_view start, size_t lines, size_t value_bytes = 0) {
  constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string head(start);
  head.reserve(head.size() + lines * (6 + value_bytes) + 2);
  for (size_t i = 0; i < lines; ++i) {
    for (size_t n = i, k = 0; k < 3; ++k, n /= kChars.size()) head += kChars[n % kChars.size()];
    head += ':';
    head.append(value_bytes, 'v');
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

inline std::string many_line_head(std::string_view start, size_t lines) { return filled_head(start, lines); }

}  // namespace testing_support
