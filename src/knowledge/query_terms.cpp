/*
 * Turns a search query into lower-cased terms for the keyword search. tokenize_query lower-cases
 * the whole query with unicode_lower, then cuts it into pieces with split_query_pieces, which asks
 * is_query_separator about each code point. When the query is one long piece in a script written
 * without spaces, it also adds overlapping two-character pairs. The pieces are views into the
 * lowered string, so they are copied into terms while it still lives; the terms are then sorted,
 * made distinct and capped at kMaxQueryTerms.
 */
#include "knowledge/query_terms.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "knowledge/utf8_text.h"
#include "support/files.h"

namespace knowledge {
namespace {

constexpr std::u32string_view kSeparators = U"，。！？、,.!?;；:：()（）[]【】";

// Built once on the first call and shared afterwards. The open status is not checked, so a failure
// leaves a null map, and unicode_lower then returns the text unchanged.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific mappings.
    return ucasemap_open("", 0, &status);
  }();
  return map;
}

// Negative values count as neither: U8_NEXT gives them for ill-formed bytes, and the split loop
// uses -1 for "no previous character".
bool is_letter_or_digit(UChar32 c) { return c >= 0 && (u_isalpha(c) || u_isdigit(c)); }

// Scripts written without spaces between words: only their pieces are cut
// into pairs, so a long Latin word is matched whole, not as fragments.
bool is_unspaced_script(UChar32 c) {
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  // Latin, Greek, Cyrillic and the other scripts below Thai all use spaces.
  if (c < 0x0E00) return false;
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_YI:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
    case USCRIPT_TAI_LE:
    case USCRIPT_NEW_TAI_LUE:
    case USCRIPT_LANNA:
    case USCRIPT_TAI_VIET:
    case USCRIPT_BALINESE:
    case USCRIPT_JAVANESE:
    case USCRIPT_TANGUT:
    case USCRIPT_NUSHU:
      return U_SUCCESS(status);
    default:
      return false;
  }
}

bool has_unspaced_script(std::string_view piece) {
  const auto length = static_cast<int32_t>(piece.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(piece.data(), i, length, c);
    if (is_unspaced_script(c)) return true;
  }
  return false;
}

}  // namespace

bool is_query_separator(char32_t c) {
  // Most text is ASCII or CJK ideographs: answer those without a lookup.
  if (c >= 0x4E00 && c <= 0x9FFF) return false;
  if (c < 0x80) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == ',' || c == '.' || c == '!' || c == '?' || c == ';' ||
           c == ':' || c == '(' || c == ')' || c == '[' || c == ']';
  }
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || kSeparators.find(c) != kSeparators.npos;
}

std::string unicode_lower(std::string_view text) {
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const UCaseMap* map = root_case_map();
  // The limit keeps the enlarged buffer below within ICU's int32_t lengths; larger text is
  // returned without lowering.
  if (!map || text.size() > INT32_MAX / 2) return std::string(text);
  // Leaves room for half again the input plus slack: 10 bytes get a 31-byte buffer. On overflow
  // ICU reports the length it needs, the buffer takes that size, and the second attempt fits.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(text);
}

std::vector<std::string_view> split_query_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  auto add = [&](size_t from, size_t to) {
    auto piece = support::trim_unicode(text.substr(from, to - from));
    if (!piece.empty()) pieces.push_back(piece);
  };
  size_t start = 0;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  UChar32 previous = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    bool cuts = c >= 0 && is_query_separator(static_cast<char32_t>(c));
    // Example: in "v3.5, ok" the full stop between 3 and 5 does not cut. The comma and the space
    // do, and add drops the empty piece between them, which gives "v3.5" and "ok".
    if (c == '.' && is_letter_or_digit(previous) && i < length) {
      // An address, a file name or "3.5" stays one piece.
      int32_t after = i;
      UChar32 next;
      U8_NEXT(text.data(), after, length, next);
      if (is_letter_or_digit(next)) cuts = false;
    }
    if (cuts) {
      add(start, static_cast<size_t>(at));
      start = static_cast<size_t>(i);
    }
    previous = c;
  }
  add(start, text.size());
  return pieces;
}

std::vector<std::string> tokenize_query(std::string_view query) {
  std::string lowered = unicode_lower(query);
  auto pieces = split_query_pieces(lowered);
  std::vector<std::string> terms(pieces.begin(), pieces.end());
  // A 7-character piece gives 6 overlapping pairs, so 7 terms with the piece itself. One Han
  // character inside an otherwise Latin piece is enough to take this path.
  if (pieces.size() == 1 && char_count(pieces[0]) >= 7 && has_unspaced_script(pieces[0])) {
    std::string_view rest = pieces[0];
    while (char_count(rest) >= 2) {
      size_t first = prefix_bytes(rest, 1);
      size_t pair = prefix_bytes(rest, 2);
      terms.emplace_back(rest.substr(0, pair));
      rest.remove_prefix(first);
    }
  }
  // Sorting comes before the cap, so a query with more than 24 distinct terms keeps the
  // byte-smallest ones, not the first written.
  std::ranges::sort(terms);
  auto dup = std::ranges::unique(terms);
  terms.erase(dup.begin(), dup.end());
  if (terms.size() > kMaxQueryTerms) terms.resize(kMaxQueryTerms);
  return terms;
}

}  // namespace knowledge
