/*
 * Splits the text at each '\n', trims every piece, drops empty pieces and joins the rest with
 * single newlines; a trailing '\n' adds no empty piece.
 */
#include "knowledge_parsing/engines/text_lines.h"

#include "support/files.h"

namespace knowledge_parsing {

std::string join_trimmed_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = support::trim_unicode(text.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace knowledge_parsing
