/*
 * Checks the quality test for embedded text and the PDF page joiner. A table of made-up texts,
 * each shaped like one joined page, goes through embedded_text_is_usable and pins the boundaries
 * of its short-line and numeric-line rules. A second test checks where join_pdf_pages puts page
 * markers, that it trims page text, and how it handles empty input, together with a character
 * count that skips the markers.
 */
#include "knowledge_parsing/text_layer.h"

#include <gtest/gtest.h>

using knowledge_parsing::embedded_text_is_usable;
using knowledge_parsing::join_pdf_pages;

namespace {

// `total` lines: `shorts` of 2 characters, `numbers` like "12.5%", the rest
// ordinary sentences.
std::string lines(int total, int shorts, int numbers, const std::string& extra = "") {
  // Starts with the first-page marker exactly as join_pdf_pages writes it, so the helper's text
  // looks like one joined page.
  std::string out = "\n\n--- 第 1 页 ---\n\n";
  for (int i = 0; i < total; ++i) {
    if (i < shorts)
      out += "ab\n";
    else if (i < shorts + numbers)
      out += "12.5 %\n";
    else
      out += "An ordinary line of text\n";
  }
  return out + extra;
}

}  // namespace

// With 24 lines, 8 two-character lines (a third) pass and 9 fail, and 4 numeric lines pass and 5
// fail. Twenty-three lines that are all short still pass.
TEST(TextLayer, QualityTable) {
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"no lines", "", false},
      {"markers only", join_pdf_pages({"", "", "", "", ""}), false},
      {"too few characters", join_pdf_pages({"short text"}), false},
      {"23 short lines", lines(23, 23, 0), true},
      {"24 lines, 8 short", lines(24, 8, 0), true},
      {"24 lines, 9 short", lines(24, 9, 0), false},
      {"24 lines, 4 numeric", lines(24, 0, 4), true},
      {"24 lines, 5 numeric", lines(24, 0, 5), false},
      {"replacement character", lines(3, 0, 0, "bad \xEF\xBF\xBD"), false},
      {"NUL", lines(3, 0, 0, std::string("bad \0", 5)), false},
      {"Chinese is not numeric", lines(24, 0, 4, "１２３\n"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(embedded_text_is_usable(c.text), c.usable) << c.name;
}

TEST(TextLayer, JoinsEveryPageWithItsMarker) {
  // Every page gets a marker, including empty ones, and surrounding spaces are trimmed. No newline
  // follows the last page.
  EXPECT_EQ(join_pdf_pages({" one ", "", "three"}),
            "\n\n--- 第 1 页 ---\n\none\n\n--- 第 2 页 ---\n\n\n\n--- 第 3 页 ---\n\nthree");
  EXPECT_EQ(join_pdf_pages({}), "");
  // The space in "a b" is not counted, so a, b and c give 3.
  EXPECT_EQ(knowledge_parsing::count_text_chars_outside_markers(join_pdf_pages({"a b", "", "c"})), 3u);
}
