// Set-Cookie parsing.
#include <gtest/gtest.h>

#include "zel_server/session_cookie.h"

namespace zel_server {
namespace {

// Spaces around the name and value are trimmed, but spaces and '=' inside the value stay.
// Attribute names match in any letter case, and Max-Age and Expires are both kept when both
// appear.
TEST(ParseSetCookie, KeepsNameValueExpiryAndFlags) {
  auto c = parse_set_cookie(
      " sid = a b=c ; Path=/x; domain=example.com; SECURE; httponly; Max-Age=60; "
      "Expires=Wed, 21 Oct 2037 07:28:00 GMT; SameSite=None");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "a b=c");
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->max_age_seconds, 60);
  EXPECT_EQ(c->expires_unix, 2139722880);

  // Surrounding quotes stay part of the value, and attributes that are absent leave every flag
  // false and both expiry fields empty.
  auto plain = parse_set_cookie("k=\"quoted\"");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value, "\"quoted\"");
  EXPECT_FALSE(plain->secure);
  EXPECT_FALSE(plain->http_only);
  EXPECT_FALSE(plain->max_age_seconds);
  EXPECT_FALSE(plain->expires_unix);

  // A negative Max-Age is clamped to zero rather than dropped.
  auto empty_value = parse_set_cookie("k=; Max-Age=-5");
  ASSERT_TRUE(empty_value);
  EXPECT_EQ(empty_value->value, "");
  EXPECT_EQ(empty_value->max_age_seconds, 0);
}

// Each header either has no '=' in its first segment or has an empty name once trimmed, which
// includes a leading ';'.
TEST(ParseSetCookie, RejectsAMissingPairOrName) {
  for (const char* header : {"", "novalue", "=v", "  =v; Path=/", ";k=v"}) EXPECT_FALSE(parse_set_cookie(header)) << header;
}

// A malformed expiry attribute is dropped on its own and the cookie still parses; this covers a
// day the month lacks and a year far before the epoch.
TEST(ParseSetCookie, IgnoresBadExpiryAttributes) {
  for (const char* header : {"k=v; Max-Age=abc", "k=v; Max-Age=1.5", "k=v; Max-Age=", "k=v; Expires=someday",
                             "k=v; Expires=Wed, 31 Feb 2037 07:28:00 GMT", "k=v; Expires=Wed, 21 Oct 1500 07:28:00 GMT"}) {
    auto c = parse_set_cookie(header);
    ASSERT_TRUE(c) << header;
    EXPECT_FALSE(c->max_age_seconds) << header;
    EXPECT_FALSE(c->expires_unix) << header;
  }
}

// The RFC 1123, RFC 850 (two-digit year) and asctime forms all give the same instant. A date with
// no time, or hour 24, gives none.
TEST(ParseCookieDate, ReadsTheUsualForms) {
  EXPECT_EQ(parse_cookie_date("Wed, 21 Oct 2037 07:28:00 GMT"), 2139722880);
  EXPECT_EQ(parse_cookie_date("Wednesday, 21-Oct-37 07:28:00 GMT"), 2139722880);
  EXPECT_EQ(parse_cookie_date("Wed Oct 21 07:28:00 2037"), 2139722880);
  EXPECT_EQ(parse_cookie_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_FALSE(parse_cookie_date("21 Oct 2037"));
  EXPECT_FALSE(parse_cookie_date("Wed, 21 Oct 2037 24:00:00 GMT"));
}

}  // namespace
}  // namespace zel_server
