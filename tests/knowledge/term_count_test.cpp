/*
 * Checks that count_occurrences counts non-overlapping matches, scanning left to right, by
 * comparing it with a plain find loop on fixed examples and on random text made of one-byte and
 * multi-byte pieces.
 */
#include "knowledge/term_count.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace knowledge {
namespace {

// Each search resumes at the end of the last match, so overlaps are skipped; the term must be
// non-empty, and the random test never builds an empty one.
uint64_t naive_count(std::string_view text, std::string_view term) {
  uint64_t n = 0;
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size())) ++n;
  return n;
}

TEST(TermCount, Examples) {
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  // "aaa" matches at 0, and the search resumes at 2, where only one "a" is left, giving 1.
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(count_occurrences("知识知识知", "知识"), 2u);
  EXPECT_EQ(count_occurrences("abc", ""), 0u);
  EXPECT_EQ(count_occurrences("ab", "abc"), 0u);
  EXPECT_EQ(count_occurrences("xbx", "b"), 1u);
}

// Matches across the 16-byte blocks, at the very end, overlapping runs and
// multi-byte characters, against the plain left-to-right scan.
TEST(TermCount, SameAsPlainScanOnRandomText) {
  // A fixed seed makes any failing round repeat.
  std::mt19937 rng(5);
  const std::string alphabet[] = {"a", "b", "知", "识", "ab", "😀"};
  for (int round = 0; round < 3000; ++round) {
    std::string text, term;
    size_t length = rng() % 80;
    // One draw in three picks any of the six pieces and the rest pick only "a" or "b", so the text
    // is dense with short matches.
    for (size_t i = 0; i < length; ++i) text += alphabet[rng() % 3 == 0 ? rng() % 6 : rng() % 2];
    size_t term_length = 1 + rng() % 4;
    for (size_t i = 0; i < term_length; ++i) term += alphabet[rng() % 6];
    // One round in four takes the term straight from the text, up to 6 bytes, which may cut a
    // multi-byte character in two.
    if (rng() % 4 == 0 && !text.empty()) term = text.substr(rng() % text.size(), 1 + rng() % 6);
    ASSERT_EQ(count_occurrences(text, term), naive_count(text, term)) << "[" << text << "] [" << term << "]";
  }
}

}  // namespace
}  // namespace knowledge
