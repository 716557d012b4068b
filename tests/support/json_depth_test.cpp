// The one depth check in front of every parse of outside JSON: counted by a
// plain scan that strings cannot fool, at 512 levels.
#include <gtest/gtest.h>

#include <string>

#include "support/json.h"
#include "support/strict_json.h"

namespace {

// Builds depth nested arrays with the innermost one empty.
std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(size_t depth) {
  std::string text;
  // Each level opens an object with key "a", and 1 is the innermost value.
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(JsonDepth, RefusesMoreThan512LevelsBeforeAnyParse) {
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  };
  // Brackets inside a string do not count; an escaped quote keeps the string open, so the 600
  // braces stay text; an escaped backslash closes it, so the 600 arrays plus the outer one make
  // 601 levels; siblings count as a maximum, 1 plus 511, not as a sum.
  const Case cases[] = {
      {"512 arrays", arrays(512), false},
      {"513 arrays", arrays(513), true},
      {"512 objects", objects(512), false},
      {"513 objects", objects(513), true},
      {"mixed, 513 in all", "[" + objects(512) + "]", true},
      {"brackets inside a string", R"([")" + std::string(600, '[') + R"("])", false},
      {"an escaped quote keeps the string open", R"(["\")" + std::string(600, '{') + R"("])", false},
      {"an escaped backslash ends the string", R"(["\\",)" + arrays(600) + "]", true},
      {"siblings do not add up", "[" + arrays(511) + "," + arrays(511) + "]", false},
      {"100,000 arrays", arrays(100'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::json_nests_deeper_than(c.text), c.too_deep);
    auto parsed = support::parse_json(c.text);
    auto strict = support::parse_json_strict(c.text);
    if (c.too_deep) {
      ASSERT_FALSE(parsed);
      // Both parsers refuse too-deep text with the same message.
      EXPECT_EQ(parsed.error(), "nesting deeper than 512 levels");
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error(), "nesting deeper than 512 levels");
    } else {
      EXPECT_TRUE(parsed) << parsed.error();
      EXPECT_TRUE(strict) << strict.error();
    }
  }
}

TEST(JsonDepth, ParseErrorsCarryTheReadersText) {
  auto broken = support::parse_json("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  // With nlohmann::json named explicitly, dump writes the keys sorted, as that type's object
  // ordering does.
  auto plain = support::parse_json<nlohmann::json>(R"({"b":1,"a":[true]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dump(), R"({"a":[true],"b":1})");
}

}  // namespace
