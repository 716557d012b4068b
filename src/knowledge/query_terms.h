#pragma once
// Query terms of the keyword search.
#include <string>
#include <string_view>
#include <vector>

namespace knowledge {

inline constexpr size_t kMaxQueryTerms = 24;

// Full Unicode lower-case mapping (a capital sigma ending a word becomes the
// final small sigma).
std::string unicode_lower(std::string_view text);

// White space or one of the separator characters below; never part of a term.
bool is_query_separator(char32_t c);

// The non-empty pieces between separators: Unicode white space and
// "，。！？、,.!?;；:：()（）[]【】", except a full stop between two letters or
// digits ("example.com", "3.5").
std::vector<std::string_view> split_query_pieces(std::string_view text);

// The lower-cased pieces, plus every two-character run when the query is one
// piece of 7 characters or more holding a script written without spaces
// (Han, Kana, Hangul, Thai and the like); sorted by bytes, distinct, at most 24.
std::vector<std::string> tokenize_query(std::string_view query);

}  // namespace knowledge
