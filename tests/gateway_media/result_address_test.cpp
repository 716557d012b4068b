/*
 * Table tests for the checks that decide which addresses and result links the client accepts.
 * is_public_ip judges parsed IPv4 and IPv6 addresses. is_safe_result_url and check_result_url
 * judge https links, and check_result_url also returns the checked host and a rewritten address.
 * is_safe_data_url judges inline images by prefix and length. The forms table shows that the
 * rewritten address carries the normalised host rather than the text as it arrived.
 */
#include <gtest/gtest.h>

#include "gateway_media/result_address.h"

namespace {

using gateway_media::IpAddress;

TEST(ResultAddress, PublicAddressTable) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"0.1.2.3", false},         {"10.1.2.3", false},
      {"100.64.0.1", false},      {"100.128.0.1", true},      {"127.0.0.1", false},
      {"169.254.1.1", false},     {"172.16.0.1", false},      {"172.32.0.1", true},
      {"192.0.2.1", false},       {"192.168.1.1", false},     {"198.18.0.1", false},
      {"198.51.100.7", false},    {"203.0.113.9", false},     {"224.0.0.1", false},
      {"255.255.255.255", false}, {"2606:4700::1", true},     {"2001:db8::1", false},
      {"::", false},              {"::1", false},             {"fc00::1", false},
      {"fe80::1", false},         {"ff02::1", false},         {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false}, {"::8.8.8.8", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    // ASSERT stops the test at the first address that fails to parse, because dereferencing an
    // empty result would be invalid.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(gateway_media::is_public_ip(*address), c.is_public) << c.address;
  }
}

// The cases show the rules. The scheme must be https, in either case. The port must be absent or
// 443, and the link must carry no user info. Hosts written as numbers, whether hex, octal, one
// integer or fewer than four parts, are read as addresses and refused when the address is not
// public. Single-label names and names under "local" or "localhost" are refused, with or without a
// trailing dot. A link with no scheme, and an empty string, are refused.
TEST(ResultAddress, ResultUrlTable) {
  struct Case {
    const char* url;
    bool safe;
  };
  const Case cases[] = {
      {"https://cdn.example.com/a.png?x=1", true},
      {"HTTPS://CDN.Example.com/a.png", true},
      {"https://cdn.example.com:443/a.png", true},
      {"https://8.8.8.8/a.png", true},
      {"https://[2606:4700::1]/a.png", true},
      {"https://cdn.example.com:8443/a.png", false},
      {"http://cdn.example.com/a.png", false},
      {"https://user@cdn.example.com/a.png", false},
      {"https://user:pw@cdn.example.com/a.png", false},
      {"https://10.1.2.3/a.png", false},
      {"https://192.168.1.1/a.png", false},
      {"https://100.64.0.1/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://0x7f.1/a.png", false},
      {"https://0X7F.1/a.png", false},
      {"https://2130706433/a.png", false},
      {"https://0x7f000001/a.png", false},
      {"https://017700000001/a.png", false},
      {"https://127.1/a.png", false},
      {"https://0xc0.0xa8.1.1/a.png", false},
      {"https://10.0x1/a.png", false},
      {"https://cdn.example.0x/a.png", false},  // "0x" alone is the number 0
      {"https://cdn.example.09/a.png", false},  // a number, but not a valid one
      {"https://0x8.8.8.8/a.png", true},
      // Top-level names made of the letters a-f are names, not hex numbers.
      {"https://cdn.example.de/a.png", true},
      {"https://files.example.ca/a.png", true},
      {"https://media.example.cc/a.png", true},
      {"https://img.example.be/a.png", true},
      {"https://shop.example.cafe/a.png", true},
      {"https://cdn.example.ee/a.png", true},
      {"https://cdn.example.de./a.png", true},
      {"https://cdn.0x7f.de/a.png", true},
      // Names outside ASCII are judged in the form that is resolved.
      {"https://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/a.png", false},  // full-width "localhost"
      {"https://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54./a.png", false},
      {"https://media.\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/a.png", false},
      {"https://\uFF11\uFF10.0.0.1/a.png", false},  // full-width "10"
      {"https://\u2603.test/a.png", false},           // a snowman: no ASCII form
      {"https://a\u200Db.test/a.png", false},
      {"https://m\u00E9dia.test/a.png", true},
      {"https://printer.local/a.png", false},
      {"https://app.localhost/a.png", false},
      {"https://intranet/a.png", false},
      {"https://intranet./a.png", false},
      {"https://localhost./a.png", false},
      {"https://printer.local./a.png", false},
      {"cdn.example.com/a.png", false},
      {"", false},
  };
  // After the table, check_result_url shows that IPv6 brackets are stripped from the host and that
  // names are lowercased.
  for (const auto& c : cases) EXPECT_EQ(gateway_media::is_safe_result_url(c.url), c.safe) << c.url;
  auto ipv6 = gateway_media::check_result_url("https://[2606:4700::1]/a.png");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host, "2606:4700::1");
  EXPECT_EQ(gateway_media::check_result_url("https://CDN.Example.com/")->host, "cdn.example.com");
  // The link to fetch carries the checked host, never the form it came in.
  struct Form {
    const char* url;
    const char* host;
    const char* address;
  };
  // Each row is link, expected host, expected address. "MÉDIA" is lowercased and becomes the
  // punycode label, full-width letters and the full-width dot fold to ASCII, "0x8" reads as 8, and
  // the path and query are kept unchanged.
  const Form forms[] = {
      {"https://M\u00C9DIA.test/a.png?x=1", "xn--mdia-bpa.test", "https://xn--mdia-bpa.test/a.png?x=1"},
      {"https://\uFF23\uFF24\uFF2E\uFF0Eexample.com/v.mp4", "cdn.example.com", "https://cdn.example.com/v.mp4"},
      {"https://0x8.8.8.8/a.png", "8.8.8.8", "https://8.8.8.8/a.png"},
      {"https://CDN.Example.com/a.png", "cdn.example.com", "https://cdn.example.com/a.png"},
  };
  for (const auto& f : forms) {
    auto checked = gateway_media::check_result_url(f.url);
    ASSERT_TRUE(checked) << f.url;
    EXPECT_EQ(checked->host, f.host) << f.url;
    EXPECT_EQ(checked->address, f.address) << f.url;
  }
}

// Only png, jpeg and webp base64 prefixes in lowercase are accepted, and an empty payload is
// allowed.
TEST(ResultAddress, DataUrlPrefixesAndSize) {
  EXPECT_TRUE(gateway_media::is_safe_data_url("data:image/png;base64,AAAA"));
  EXPECT_TRUE(gateway_media::is_safe_data_url("data:image/jpeg;base64,"));
  EXPECT_TRUE(gateway_media::is_safe_data_url("data:image/webp;base64,AAAA"));
  EXPECT_FALSE(gateway_media::is_safe_data_url("data:image/gif;base64,AAAA"));
  EXPECT_FALSE(gateway_media::is_safe_data_url("DATA:image/png;base64,AAAA"));
  std::string prefix = "data:image/png;base64,";
  // The limit counts the prefix too: this string is exactly kMaxDataUrlBytes long and passes, and
  // one more byte fails.
  std::string largest = prefix + std::string(gateway_media::kMaxDataUrlBytes - prefix.size(), 'A');
  EXPECT_TRUE(gateway_media::is_safe_data_url(largest));
  EXPECT_FALSE(gateway_media::is_safe_data_url(largest + "A"));
}

}  // namespace
