#include "platform/api/frame_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// What the mark is made of: zero-width characters only, so a mark that ever
// reached the screen would show as nothing.
bool invisible(std::string_view mark) {
  static constexpr std::string_view kAllowed[] = {"\u200b", "\u200c", "\u200d", "\u2060"};
  while (!mark.empty()) {
    bool found = false;
    for (auto c : kAllowed)
      if (mark.starts_with(c)) {
        mark.remove_prefix(c.size());
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

TEST(DialogMark, FreshMarksAreInvisibleLongAndDiffer) {
  const std::string a = platform::make_dialog_mark();
  const std::string b = platform::make_dialog_mark();
  EXPECT_TRUE(invisible(a));
  EXPECT_EQ(a.size(), 64u * 3);  // 128 random bits, two to a character
  EXPECT_NE(a, b);
}

}  // namespace
