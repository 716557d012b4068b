#include "platform/api/page_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(PageRules, AnAddressIsOnAnOriginOnlyAtItsBoundary) {
  struct Case {
    const char* url;
    bool on;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100", true},
      {"http://127.0.0.1:4100/", true},
      {"http://127.0.0.1:4100?q=1", true},
      {"http://127.0.0.1:4100#top", true},
      {"http://127.0.0.1:41001/", false},
      {"http://127.0.0.1:4100.evil/", false},
      {"http://127.0.0.1:4100@evil/", false},
      {"https://127.0.0.1:4100/", false},
      {"http://127.0.0.1:410", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::url_on_origin(c.url, "http://127.0.0.1:4100"), c.on) << c.url;
  EXPECT_FALSE(platform::url_on_origin("anything", ""));
}

TEST(PageRules, SchemesOfPagesAndOfTheBrowser) {
  EXPECT_TRUE(platform::is_page_scheme_url("tavo://localhost/knowledge/index.html"));
  EXPECT_TRUE(platform::is_page_scheme_url("TAVO://elsewhere/"));
  EXPECT_FALSE(platform::is_page_scheme_url("tavo-asset://localhost/a.pdf"));
  EXPECT_FALSE(platform::is_page_scheme_url("http://tavo/"));

  for (const char* url : {"http://example.com/", "https://example.com/a?b#c", "HTTPS://EXAMPLE.COM/"})
    EXPECT_TRUE(platform::is_browser_address(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "tavo://localhost/index.html", "mailto:a@b",
                          "data:text/html,x", "-http://x", ""})
    EXPECT_FALSE(platform::is_browser_address(url)) << url;
}

TEST(PageRules, OnlyTheFramerOriginMayFrameAndNobodyWithoutOne) {
  EXPECT_EQ(platform::frame_ancestors_policy("http://127.0.0.1:4100"), "frame-ancestors http://127.0.0.1:4100");
  EXPECT_EQ(platform::frame_ancestors_policy(std::nullopt), "frame-ancestors 'none'");
}

}  // namespace
