/*
 * Turns an imported file's name and text into record fields. fold_whitespace_until collapses white
 * space and stops reading once it has enough characters; summarize_text builds on it and cuts to
 * kSummaryChars with an ellipsis. sanitize_stored_name maps each character to itself or '_' and
 * trims to the byte limit, keeping a short extension. The display name and extension come from the
 * last path component and give way when it is not UTF-8.
 */
#include "knowledge/source_names.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "knowledge/utf8_text.h"
#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge {
namespace {

constexpr std::string_view kEmptySummary = "文件中没有可识别文字";
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kEmptySafeName = "material";
constexpr std::string_view kUnnamedSource = "未命名材料";
// A kept extension longer than this is more name than extension.
constexpr size_t kMaxKeptExtensionBytes = 32;

// Letters of any script come from the Alphabetic property; digits come from the decimal, letter
// and other number categories.
bool is_alphanumeric(uint32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Steps back while the byte at `end` is a continuation byte: for "aé" (61 C3 A9) with bytes 2,
  // text[2] is A9, so end drops to 1 and the cut is "a".
  size_t end = bytes;
  while (end > 0 && is_utf8_continuation(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace

namespace {

// The text with runs of white space as one space and none at either end,
// read only until it holds more than `most_chars` characters: a summary
// needs its start, and a document may be many megabytes.
std::string fold_whitespace_until(std::string_view text, size_t most_chars) {
  std::string joined;
  size_t chars = 0;
  bool pending_space = false;
  // Reading stops only once chars exceeds most_chars, so a longer text yields at least most_chars
  // + 1 characters and summarize_text can tell a cut from an exact fit.
  for (size_t i = 0; i < text.size() && chars <= most_chars;) {
    auto cp = support::code_point_at(text, i);
    if (support::is_unicode_space(cp.value)) {
      // A space is pending only once something was kept, so leading white space is dropped;
      // trailing white space sets it, but nothing follows to emit it.
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        joined += ' ';
        ++chars;
      }
      pending_space = false;
      joined.append(text.substr(i, cp.length));
      chars += is_utf8_continuation(text[i]) ? 0 : 1;
    }
    i += cp.length;
  }
  return joined;
}

}  // namespace

std::string fold_whitespace(std::string_view text) { return fold_whitespace_until(text, SIZE_MAX); }

std::string summarize_text(std::string_view text) {
  std::string joined = fold_whitespace_until(text, kSummaryChars);
  if (joined.empty()) return std::string(kEmptySummary);
  // A joined text of at most 180 characters comes back whole with no ellipsis; a longer one is cut
  // on a character boundary.
  size_t cut = prefix_bytes(joined, kSummaryChars);
  if (cut == joined.size()) return joined;
  joined.resize(cut);
  joined += kEllipsis;
  return joined;
}

std::string sanitize_stored_name(std::string_view name) {
  std::string out;
  size_t chars = 0;
  // The count rises once per code point, kept or replaced, so the 120-character cut comes before
  // the byte limit is checked.
  for (size_t i = 0; i < name.size() && chars < kSafeNameChars; ++chars) {
    auto cp = support::code_point_at(name, i);
    char c = name[i];
    if (c == '-' || c == '.' || c == '_' || is_alphanumeric(cp.value))
      out.append(name.substr(i, cp.length));
    else
      out += '_';
    i += cp.length;
  }
  if (out.empty()) return std::string(kEmptySafeName);
  if (out.size() <= kSafeNameBytes) return out;

  // An extension of at most 32 bytes (dot included), not at the first byte, is kept, and the rest
  // is cut so both fit kSafeNameBytes: a 300-byte name ending ".pdf" becomes its first 218 bytes
  // (or fewer, on a boundary) plus ".pdf".
  size_t dot = out.rfind('.');
  std::string_view extension;
  if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtensionBytes)
    extension = std::string_view(out).substr(dot);
  std::string cut(cut_bytes(out, kSafeNameBytes - extension.size()));
  cut += extension;
  return cut;
}

std::string source_display_name(const std::filesystem::path& resolved) {
  std::string name = resolved.filename().native();
  if (!support::is_valid_utf8(name)) return std::string(kUnnamedSource);
  return name;
}

std::string source_extension(const std::filesystem::path& resolved) {
  std::string name = resolved.filename().native();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !support::is_valid_utf8(name)) return {};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

}  // namespace knowledge
