/*
 * Copies text byte by byte, leaving out each ESC '[' sequence.
 */
#include "knowledge_ai/terminal_text.h"

namespace knowledge_ai {

namespace {
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string strip_terminal_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !ascii_letter(text[i])) ++i;
      if (i < text.size()) ++i;  // the letter ends the sequence
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace knowledge_ai
