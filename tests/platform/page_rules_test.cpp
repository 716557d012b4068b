#include "platform/api/page_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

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

TEST(PageRules, OnlyTheHarnessPagesOwnDownloadsAreSaved) {
  const std::optional<std::string> harness = "http://127.0.0.1:4100";
  // The top page committed one address and moved to another in place.
  const std::vector<std::string> top = {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/chat/7#last"};
  struct Case {
    const char* url;
    const char* referer;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100/export", "http://127.0.0.1:4100/", true},
      {"http://127.0.0.1:4100/export?id=1", "http://127.0.0.1:4100/chat/7", true},
      {"blob:http://127.0.0.1:4100/0b6e-11", "", true},
      {"blob:http://127.0.0.1:4100/0b6e-11", "http://127.0.0.1:4100/page", true},
      // Asked for by a frame: none named, its own address, or another origin's.
      {"http://127.0.0.1:4100/export?id=1", "", false},
      {"http://127.0.0.1:4100/export", "http://127.0.0.1:4100/pages/nested.html", false},
      {"http://127.0.0.1:4100/export", "http://127.0.0.1:4100/chat", false},
      {"http://127.0.0.1:4100/export", "http://127.0.0.1:4101/", false},
      {"http://127.0.0.1:4100/export", "http://127.0.0.1:4100", false},
      {"http://127.0.0.1:4101/invoice.pdf", "", false},
      {"http://127.0.0.1:4101/invoice.pdf", "http://127.0.0.1:4100/", false},
      {"blob:http://127.0.0.1:4101/0b6e-11", "", false},
      {"blob:http://127.0.0.1:41001/0b6e-11", "", false},
      {"blob:http://127.0.0.1:4100", "", false},
      {"blob:http://127.0.0.1:4100/0b6e-11", "http://127.0.0.1:4101/", false},
      {"data:text/plain,x", "http://127.0.0.1:4100/", false},
      {"tavo://localhost/index.html", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::download_allowed(c.url, c.referer, harness, top), c.allowed) << c.url << " from " << c.referer;
  EXPECT_FALSE(platform::download_allowed("http://127.0.0.1:4100/export", "http://127.0.0.1:4100/", std::nullopt, top));
  // A top page that is not the harness's vouches for nothing.
  const std::vector<std::string> ours = {"tavo://localhost/index.html"};
  EXPECT_FALSE(platform::download_allowed("http://127.0.0.1:4100/export", "tavo://localhost/index.html", harness, ours));
  EXPECT_FALSE(platform::download_allowed("http://127.0.0.1:4100/export", "http://127.0.0.1:4100/", harness, {}));
}

// Origins compare as the browser compares them: user information and a
// written default port make no other origin.
TEST(PageRules, WebOriginsOfAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4200/dl?x#y", "http://127.0.0.1:4200"},
      {"http://user:pw@127.0.0.1:4200/dl", "http://127.0.0.1:4200"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"http://127.0.0.1:80/", "http://127.0.0.1:80"},
      {"HTTPS://Example.COM/a", "https://example.com:443"},
      {"blob:http://127.0.0.1:4200/1234", std::nullopt},
      {"tavo://localhost/index.html", std::nullopt},
      {"about:srcdoc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::web_origin(c.url), c.origin) << c.url;
}

// Only a link to the address of its own page's origin can be a download a
// frame makes of it; a harness address carries the session to its own.
TEST(PageRules, LinksAFrameCouldMakeADownloadOf) {
  const std::optional<std::string> harness = "http://127.0.0.1:4100";
  struct Case {
    const char* url;
    const char* referer;
    bool may;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4200/dl", "http://127.0.0.1:4200/page.html", true},
      {"http://127.0.0.1:4200/dl", "http://127.0.0.1:4200/", true},  // an origin-only referrer
      {"http://127.0.0.1:4200/dl", "", true},                         // no referrer at all
      {"http://u@127.0.0.1:4200/dl", "http://127.0.0.1:4200/page.html", true},
      {"http://127.0.0.1:4200/dl", "about:srcdoc", true},
      {"http://127.0.0.1:4200/dl", "http://127.0.0.1:4300/page.html", false},  // another origin's: a navigation
      {"http://127.0.0.1:4200/dl", "http://127.0.0.1:4100/", false},
      {"http://127.0.0.1:4100/pages/x", "http://127.0.0.1:4200/page.html", false},  // the harness's own
      {"http://127.0.0.1:4100/pages/x", "", false},
      {"blob:http://127.0.0.1:4200/1234", "http://127.0.0.1:4200/page.html", false},
      {"data:text/plain,x", "", false},
      {"tavo://localhost/index.html", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::link_may_download(c.url, c.referer, harness), c.may) << c.url << " from " << c.referer;
  // Without a harness, no address is the harness's.
  EXPECT_TRUE(platform::link_may_download("http://127.0.0.1:4100/pages/x", "", std::nullopt));
}

TEST(PageRules, LibraryFilesAnswerOnlyOurPagesAndOurPagesOnlyTheHarness) {
  const std::optional<std::string> harness = "http://127.0.0.1:4100";
  struct Case {
    const char* origin;
    const char* referer;
    bool asset;  // may read a library file
    bool page;   // may read one of our pages
  };
  const Case cases[] = {
      {"", "", true, true},  // a window's own load, a frame of our page
      {"", "tavo://localhost/knowledge/index.html?embedded=1", true, true},
      {"tavo://localhost", "", true, true},
      {"tavo://localhost", "tavo://localhost/knowledge/index.html", true, true},
      {"", "http://127.0.0.1:4100/knowledge", false, true},
      {"http://127.0.0.1:4100", "", false, true},
      {"http://127.0.0.1:4101", "", false, false},
      {"", "http://127.0.0.1:4101/pages/reader.html", false, false},
      {"tavo://localhost", "http://127.0.0.1:4101/", false, false},
      {"null", "", false, false},
      {"tavo://localhost.evil", "", false, false},
      {"", "tavo://localhostile/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::asset_request_allowed(c.origin, c.referer), c.asset) << c.origin << " | " << c.referer;
    EXPECT_EQ(platform::page_request_allowed(c.origin, c.referer, harness), c.page) << c.origin << " | " << c.referer;
  }
  // Without a harness, only our pages.
  EXPECT_FALSE(platform::page_request_allowed("", "http://127.0.0.1:4100/", std::nullopt));
}

TEST(PageRules, ContentRulesKeepCookiesAndTopPagesToTheHarnessOrigin) {
  auto rules = nlohmann::json::parse(platform::content_rules_json("http://127.0.0.1:4100"));
  EXPECT_EQ(rules, nlohmann::json::parse(R"([
    {"trigger": {"url-filter": ".*"}, "action": {"type": "block-cookies"}},
    {"trigger": {"url-filter": "^http://127\\.0\\.0\\.1:4100/"}, "action": {"type": "ignore-previous-rules"}},
    {"trigger": {"url-filter": "^ws://127\\.0\\.0\\.1:4100/"}, "action": {"type": "ignore-previous-rules"}},
    {"trigger": {"resource-type": ["document"], "load-context": ["top-frame"], "url-filter": ".*"},
     "action": {"type": "block"}},
    {"trigger": {"resource-type": ["document"], "load-context": ["top-frame"], "url-filter": "^tavo://localhost/"},
     "action": {"type": "ignore-previous-rules"}},
    {"trigger": {"resource-type": ["document"], "load-context": ["top-frame"],
                 "url-filter": "^http://127\\.0\\.0\\.1:4100/"},
     "action": {"type": "ignore-previous-rules"}}
  ])"));
}

}  // namespace
