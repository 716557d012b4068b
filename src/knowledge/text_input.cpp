/*
 * Checks command arguments: ids against a fixed set of ASCII characters, and free text for
 * emptiness and a character limit after trimming.
 */
#include "knowledge/text_input.h"

#include <fmt/format.h>

#include "knowledge/utf8_text.h"
#include "support/files.h"

namespace knowledge {

support::Status validate_knowledge_id(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  if (id.empty()) return support::fail("知识库项目 ID 无效");
  for (char c : id)
    if (!allowed(c)) return support::fail("知识库项目 ID 无效");
  return {};
}

// The limit counts UTF-8 characters of the trimmed text, not bytes. A two-character Chinese word
// is six bytes but counts as 2, and surrounding white space never counts.
support::Result<std::string> validate_text_input(std::string_view text, size_t max_chars, std::string_view label) {
  auto trimmed = support::trim_unicode(text);
  if (trimmed.empty()) return support::fail(fmt::format("{}不能为空", label));
  if (char_count(trimmed) > max_chars) return support::fail(fmt::format("{}不能超过 {} 个字符", label, max_chars));
  return std::string(trimmed);
}

}  // namespace knowledge
