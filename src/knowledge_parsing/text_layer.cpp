/*
 * Decides whether a PDF's embedded text can be kept instead of OCR, and joins page texts under
 * page marker lines. join_pdf_pages writes a "--- 第 N 页 ---" line before each page. The counting
 * and judging functions walk the text line by line through for_each_line and skip lines that start
 * with that marker, so the markers never count as page text. embedded_text_is_usable rejects text
 * that is too short or holds replacement characters or NUL bytes, and, from 24 lines up, text with
 * too many short or numeric lines.
 */
#include "knowledge_parsing/text_layer.h"

#include <fmt/format.h>

#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge_parsing {
namespace {

constexpr std::string_view kMarkerPrefix = "--- 第 ";
constexpr size_t kMinTextChars = 20;
constexpr size_t kShortLineChars = 4;
constexpr size_t kFewLines = 24;
constexpr double kMaxShortShare = 0.34;
constexpr double kMaxNumericShare = 0.18;

template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(support::trim_unicode(text.substr(start, end - start)));
    // When no '\n' was found, end is size and start becomes size + 1, which ends the loop.
    start = end + 1;
  }
}

bool is_marker(std::string_view line) { return line.starts_with(kMarkerPrefix); }

// Only ASCII digits, white space and the characters ".,%+-/" are allowed: "1,200 / 3.5%" is
// numeric, "12 kg" is not. A line of white space alone counts as numeric, but callers skip empty
// lines first.
bool is_numeric_line(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    auto cp = support::code_point_at(line, i);
    i += cp.length;
    if (support::is_unicode_space(cp.value)) continue;
    bool digit = cp.value >= '0' && cp.value <= '9';
    // The >= 0x80 test comes before the cast, so a non-ASCII code point cannot be truncated to one
    // of the allowed bytes.
    if (!digit && (cp.value >= 0x80 || std::string_view(".,%+-/").find(static_cast<char>(cp.value)) == std::string_view::npos))
      return false;
  }
  return true;
}

}  // namespace

std::string join_pdf_pages(const std::vector<std::string>& pages) {
  std::string out;
  // An empty vector gives an empty string; otherwise the result starts with "\n\n" before the
  // first marker.
  for (size_t i = 0; i < pages.size(); ++i)
    out += fmt::format("\n\n--- 第 {} 页 ---\n\n{}", i + 1, support::trim_unicode(pages[i]));
  return out;
}

size_t count_text_chars_outside_markers(std::string_view text) {
  size_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    if (!is_marker(line)) n += support::count_non_space(line);
  });
  return n;
}

bool embedded_text_is_usable(std::string_view text) {
  size_t lines = 0, short_lines = 0, numeric_lines = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || is_marker(line)) return;
    ++lines;
    // Counted in scalars, not bytes: "第一章" is 3 and counts as short.
    if (support::count_scalars(line) < kShortLineChars) ++short_lines;
    if (is_numeric_line(line)) ++numeric_lines;
  });
  if (lines == 0) return false;
  if (count_text_chars_outside_markers(text) < kMinTextChars) return false;
  // U+FFFD, in UTF-8, stands for glyphs that did not decode.
  if (text.find("\xEF\xBF\xBD") != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  // Under 24 lines the shares are not judged, so any such text with 20 or more characters passes.
  if (lines < kFewLines) return true;
  double n = static_cast<double>(lines);
  // With 100 lines, 35 short lines (0.35) reject the text; 18 numeric lines (0.18) still pass, 19
  // do not.
  if (static_cast<double>(short_lines) / n > kMaxShortShare) return false;
  return static_cast<double>(numeric_lines) / n <= kMaxNumericShare;
}

}  // namespace knowledge_parsing
