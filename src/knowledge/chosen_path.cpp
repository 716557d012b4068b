#include "knowledge/chosen_path.h"

#include "support/files.h"

namespace knowledge {
namespace {

constexpr std::string_view kFileScheme = "file://";

bool is_unreserved_path_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string chosen_path_text(std::string_view path) {
  if (support::is_valid_utf8(path)) return std::string(path);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(kFileScheme);
  for (unsigned char c : path) {
    if (is_unreserved_path_byte(c)) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      // Each escaped byte becomes three characters from its high and low nibble, so 0xE9 gives
      // "%E9".
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0xF]);
    }
  }
  return text;
}

std::string chosen_path_bytes(std::string_view text) {
  if (!text.starts_with(kFileScheme) || !text.substr(kFileScheme.size()).starts_with('/')) return std::string(text);
  std::string path;
  for (size_t i = kFileScheme.size(); i < text.size(); ++i) {
    if (text[i] != '%') {
      path.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after '%'. A missing or non-hex one leaves low negative, so
    // the whole text is returned rather than a partly decoded path.
    int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low < 0) return std::string(text);
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

}  // namespace knowledge
