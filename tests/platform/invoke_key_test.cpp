/*
 * Checks the Z85 encoder against a known vector, that fresh invoke keys are 20 characters and
 * differ, and that a key matches only an identical, non-empty string.
 */
#include "platform/api/invoke_key.h"

#include <gtest/gtest.h>

namespace {

TEST(InvokeKey, Z85MatchesReferenceVector) {
  const unsigned char bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // Eight bytes encode to ten characters, five for every four bytes.
  EXPECT_EQ(platform::z85_encode(bytes), "HelloWorld");
}

TEST(InvokeKey, FreshKeysAreTwentyCharactersAndDiffer) {
  auto a = platform::make_invoke_key();
  auto b = platform::make_invoke_key();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(InvokeKey, MatchingNeedsTheWholeKey) {
  EXPECT_TRUE(platform::invoke_key_matches("abcdefghijklmnopqrst", "abcdefghijklmnopqrst"));
  EXPECT_FALSE(platform::invoke_key_matches("abcdefghijklmnopqrst", "abcdefghijklmnopqrsT"));
  // A prefix fails too, so the match covers length as well as content.
  EXPECT_FALSE(platform::invoke_key_matches("abcdefghijklmnopqrst", "abcdefghijklmnopqrs"));
  EXPECT_FALSE(platform::invoke_key_matches("abcdefghijklmnopqrst", ""));
  EXPECT_FALSE(platform::invoke_key_matches("", ""));  // an unset key admits nobody
}

}  // namespace
