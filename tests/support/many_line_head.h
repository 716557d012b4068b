#pragma once
// A request head made of many tiny header lines, each with a name of its own
// ("a0b:"), so each is a node of its own once parsed: 10,000 of them fit the
// 64 KiB head limit and parse to about 1.1 MB.
#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

// `start` (the request line and any header lines, each ending in CR LF),
// then `lines` tiny lines and the blank line that ends the head.
inline std::string many_line_head(std::string_view start, size_t lines) {
  constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string head(start);
  head.reserve(head.size() + lines * 6 + 2);
  for (size_t i = 0; i < lines; ++i) {
    for (size_t n = i, k = 0; k < 3; ++k, n /= kChars.size()) head += kChars[n % kChars.size()];
    head += ":\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace testing_support
