/*
 * Checks the semantic-version parser and comparator: a table of ordered pairs, each compared both
 * ways, then malformed strings that must be refused, then the fields of one fully parsed version.
 */
#include "app_updates/version.h"

#include <gtest/gtest.h>

namespace app_updates {
namespace {

// Clamps the comparator's result to -1, 0 or 1 so any sign magnitude matches the table; 99 on a
// failed parse can never match.
int order(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.has_value()) << a;
  EXPECT_TRUE(y.has_value()) << b;
  if (!x || !y) return 99;
  auto c = compare_semver(*x, *y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(SemVer, OrdersVersions) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"0.6.3", "0.6.3", 0},
      {"0.6.4", "0.6.3", 1},
      {"0.7.0", "0.6.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.6.10", "0.6.9", 1},  // numbers, not text
      {"0.6.2", "0.6.3", -1},
      {"1.0.0-alpha", "1.0.0", -1},  // a pre-release ranks below its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},  // numeric identifiers by value
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"0.6.4-rc.1", "0.6.3", 1},
      {"0.6.3+build.7", "0.6.3", 0},  // build metadata is ignored
      {"0.6.3-rc.1+a", "0.6.3-rc.1+b", 0},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Each pair is also checked reversed with the negated expectation, so ordering stays
    // antisymmetric; equal cases expect 0 both ways.
    EXPECT_EQ(order(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(SemVer, RefusesMalformedVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.-2.3", "a.b.c",
                           "18446744073709551616.0.0"}) {
    // Quotes around the text make the empty and space-padded inputs visible in a failure.
    EXPECT_FALSE(parse_semver(text).has_value()) << '"' << text << '"';
  }
  auto v = parse_semver("1.2.3-rc.1+sha.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  // Pre-release identifiers are split at dots, while build metadata stays one string after the
  // plus.
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "sha.5");
}

}  // namespace
}  // namespace app_updates
