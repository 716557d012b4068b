/*
 * Reads and writes application/x-www-form-urlencoded text. The parser splits the input into
 * name/value pairs and decodes each half with the local decoder. The encoder escapes a single name
 * or value.
 */
#include "support/form_urlencoded.h"

#include "support/files.h"

namespace support {
namespace {

// Gives -1 for any non-hex character, so "%zz" or "%4" fails the test in decode and is copied
// literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // utf8_lossy runs only once every escape is decoded, so a multi-byte sequence written as
  // "%C3%A9" is judged whole, not escape by escape.
  return utf8_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    size_t amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      // Without '=' the value is empty: "b" gives ("b", ""). The branch is needed because
      // substr(npos + 1) wraps to substr(0) and would repeat the name. "a=b=c" gives ("a", "b=c").
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so a high byte such as 0xC3 shifts to 12 and indexes kHex as 'C' then '3', never a
    // negative index.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_';
    if (plain) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace support
