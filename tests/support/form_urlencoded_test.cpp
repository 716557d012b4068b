// application/x-www-form-urlencoded, read and written as browsers do.
#include <gtest/gtest.h>

#include "support/form_urlencoded.h"

namespace support {
namespace {

TEST(FormUrlencoded, ParsesLikeBrowsers) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty input and input of nothing but separators give no pairs.
  EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("&&"), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("&token=abc&"), (Pairs{{"token", "abc"}}));
  // Escapes are decoded in names as in values; a literal plus becomes a space, while an escaped
  // plus stays a plus.
  EXPECT_EQ(parse_form_urlencoded("%74oken=a%2Bb+c"), (Pairs{{"token", "a+b c"}}));
  EXPECT_EQ(parse_form_urlencoded("token"), (Pairs{{"token", ""}}));
  EXPECT_EQ(parse_form_urlencoded("a=1=2&b"), (Pairs{{"a", "1=2"}, {"b", ""}}));
  // Malformed escapes are kept verbatim, and a decoded byte that is not valid UTF-8 is replaced.
  EXPECT_EQ(parse_form_urlencoded("x=%zz%4"), (Pairs{{"x", "%zz%4"}}));
  EXPECT_EQ(parse_form_urlencoded("x=%FF"), (Pairs{{"x", "\xEF\xBF\xBD"}}));
}

TEST(FormUrlencoded, SerialisesLikeBrowsers) {
  EXPECT_EQ(form_urlencode("http://127.0.0.1:5/tavo-work-auth"), "http%3A%2F%2F127.0.0.1%3A5%2Ftavo-work-auth");
  // Space becomes a plus, the star, hyphen, dot and underscore stay, and the tilde is escaped.
  EXPECT_EQ(form_urlencode("a b*-._~+&="), "a+b*-._%7E%2B%26%3D");
  EXPECT_EQ(form_urlencode("\xE7\x99\xBB"), "%E7%99%BB");
  // What the serialiser writes the parser reads back unchanged.
  std::string all;
  // Every ASCII byte but NUL goes through the serialiser and must come back unchanged.
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  auto pairs = parse_form_urlencoded("x=" + form_urlencode(all));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, all);
}

}  // namespace
}  // namespace support
