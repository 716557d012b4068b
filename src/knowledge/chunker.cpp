/*
 * Cuts a source's extracted text into chunks. chunk_source_text walks the text line by line and
 * skips blank lines. It takes page-marker and section-marker lines as state and leaves them out of
 * the text. Heading lines become the section name but stay in the text, and long lines are split
 * into pieces. ChunkBuilder joins the pieces with newlines. It emits a chunk when the next piece
 * would pass kChunkChars characters or when the page or section changes, and after a size break it
 * starts the next chunk with the last kChunkCarryChars characters. Each chunk is numbered from its
 * position.
 */
#include "knowledge/chunker.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "knowledge/utf8_text.h"
#include "support/files.h"

namespace knowledge {
namespace {

// The marker lines the text extractors write.
constexpr std::string_view kPageWordBefore = "第";
constexpr std::string_view kPageWordAfter = "页";
constexpr std::string_view kSectionMarkers[] = {"--- 幻灯片 ", "--- 工作表 "};

// Only dashes are removed, not spaces; callers trim afterwards, so "--- x ---" leaves "x" once
// trimmed.
std::string_view strip_dashes(std::string_view s) {
  while (s.starts_with('-')) s.remove_prefix(1);
  while (s.ends_with('-')) s.remove_suffix(1);
  return s;
}

// Digits with one optional leading '+', no overflow.
std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // This keeps n * 10 + digit within range: 18446744073709551615 parses, but one more in the
    // last digit fails.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// "--- 第 3 页 ---", "第3页", "-- 第 +3 页".
std::optional<uint64_t> page_marker(std::string_view line) {
  // A line like "第 x 页", or one with nothing between the two words, gives none and stays in the
  // text as ordinary content.
  auto core = support::trim_unicode(strip_dashes(line));
  if (!core.starts_with(kPageWordBefore)) return std::nullopt;
  core.remove_prefix(kPageWordBefore.size());
  if (!core.ends_with(kPageWordAfter)) return std::nullopt;
  core.remove_suffix(kPageWordAfter.size());
  return parse_decimal_u64(support::trim_unicode(core));
}

std::optional<std::string_view> section_marker(std::string_view line) {
  for (auto marker : kSectionMarkers)
    if (line.starts_with(marker)) return support::trim_unicode(strip_dashes(line));
  return std::nullopt;
}

// "## 概述:" names the section "概述"; the line itself stays in the text.
std::optional<std::string_view> heading(std::string_view line) {
  // A line of only '#' characters, or "#:", gives none and is kept as plain text with the section
  // unchanged.
  if (!line.starts_with('#')) return std::nullopt;
  while (line.starts_with('#')) line.remove_prefix(1);
  line = support::trim_unicode(line);
  if (line.ends_with(':')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  return line;
}

class ChunkBuilder {
 public:
  explicit ChunkBuilder(const KnowledgeSource& source) : source_(source) {}

  void add_unit(std::string_view text, const std::optional<uint64_t>& page, const std::optional<std::string>& section) {
    // The limits count characters, not bytes, so multi-byte text is measured the same way.
    size_t chars = char_count(text);
    // No text is carried across a page or section change.
    if (!buffer_.empty() && (page != page_ || section != section_)) {
      emit();
      buffer_.clear();
      buffer_chars_ = 0;
    }
    if (!buffer_.empty()) {
      // The 1 is the newline that joins this piece to the buffer. For example, with a 10-character
      // buffer, a 5-character piece and a limit of 15, the total is 16, so the buffer is emitted
      // first.
      if (buffer_chars_ + 1 + chars > kChunkChars) {
        emit();
        // Repeating the tail keeps a phrase that spans the break in both chunks; min covers a
        // buffer shorter than the carry.
        buffer_ = std::string(last_chars(buffer_, kChunkCarryChars));
        buffer_chars_ = std::min(buffer_chars_, kChunkCarryChars);
      }
      buffer_.push_back('\n');
      ++buffer_chars_;
    }
    // A chunk takes the page and section of its first piece; since a change forces an emit first,
    // all of its pieces share them.
    if (buffer_.empty()) {
      page_ = page;
      section_ = section;
    }
    buffer_.append(text);
    buffer_chars_ += chars;
  }

  std::vector<KnowledgeChunk> finish() {
    emit();
    return std::move(chunks_);
  }

 private:
  void emit() {
    // A buffer of only whitespace yields no chunk, and ordinals stay consecutive because each
    // ordinal is the count emitted so far.
    auto text = support::trim_unicode(buffer_);
    if (text.empty()) return;
    KnowledgeChunk chunk;
    chunk.ordinal = chunks_.size();
    // Source "s" with ordinal 0 gives "s-v2-0001"; from the ten-thousandth chunk on the number is
    // wider than four digits.
    chunk.id = fmt::format("{}-v2-{:04}", source_.id, chunk.ordinal + 1);
    chunk.sourceId = source_.id;
    chunk.sourceName = source_.name;
    chunk.text = std::string(text);
    chunk.page = page_;
    chunk.section = section_;
    chunks_.push_back(std::move(chunk));
  }

  const KnowledgeSource& source_;
  std::vector<KnowledgeChunk> chunks_;
  std::string buffer_;
  size_t buffer_chars_ = 0;
  std::optional<uint64_t> page_;
  std::optional<std::string> section_;
};

}  // namespace

std::vector<KnowledgeChunk> chunk_source_text(const KnowledgeSource& source, std::string_view text) {
  ChunkBuilder builder(source);
  std::optional<uint64_t> page;
  std::optional<std::string> section;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // When the last line has no newline, pos goes past the end and the loop stops; a trailing
    // newline adds no empty line.
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = support::trim_unicode(line);
    if (line.empty()) continue;
    if (auto number = page_marker(line)) {
      page = number;
      continue;
    }
    if (auto marker = section_marker(line)) {
      section = std::string(*marker);
      continue;
    }
    // The heading line is added below under its own section, and the section change starts a new
    // chunk with it.
    if (auto title = heading(line)) section = std::string(*title);

    // A long line becomes consecutive pieces of at most one chunk each.
    while (!line.empty()) {
      size_t piece = prefix_bytes(line, kChunkChars);
      builder.add_unit(line.substr(0, piece), page, section);
      line.remove_prefix(piece);
    }
  }
  return builder.finish();
}

}  // namespace knowledge
