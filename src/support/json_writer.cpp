/*
 * Writes a string as a JSON literal, copying bytes in runs and escaping only the bytes a 256-entry
 * compile-time table marks. Text that is not valid UTF-8 is refused before anything is appended.
 */
#include "support/json_writer.h"

#include <array>

#include "support/files.h"

namespace support {
namespace {

// Per byte: 0 copied as it is, 1 a control character written as \u00xx,
// or the letter of its short escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = 1;
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    // Flushes the plain bytes before this one, then moves the run start past it.
    out.append(text, run, i - run);
    run = i + 1;
    if (escape == 1) {
      constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[i]);
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(code, sizeof code);
    } else {
      const char code[] = {'\\', escape};
      out.append(code, sizeof code);
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
  return true;
}

}  // namespace support
