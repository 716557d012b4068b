// Which page each window may show, and the origin that may frame ours.
#include <gtest/gtest.h>

#include <optional>

#include "config/window_pages.h"
#include "zel_server/harness_port.h"

namespace {

// Sets the process-wide harness port for one test and clears it on destruction, so a port set here
// never leaks into the next test.
struct HarnessAt {
  explicit HarnessAt(std::optional<uint16_t> port) { zel_server::set_current_harness_port(port); }
  ~HarnessAt() { zel_server::set_current_harness_port(std::nullopt); }
};

TEST(WindowPages, MainShowsTheHarnessAndOurPagesTheOthersOnlyOurs) {
  HarnessAt harness(4173);
  struct Case {
    const char* window;
    const char* url;
    bool shown;
  };
  const Case cases[] = {
      {"main", "tavo://localhost/index.html", true},
      {"main", "tavo://localhost/knowledge/index.html?embedded=1", true},
      {"main", "http://127.0.0.1:4173/", true},
      {"main", "http://127.0.0.1:4173/chat?x=1#y", true},
      {"main", "http://127.0.0.1:4174/", false},          // another loopback origin
      {"main", "http://127.0.0.1:41730/", false},
      {"main", "http://localhost:4173/", false},
      {"main", "https://127.0.0.1:4173/", false},
      {"main", "http://user@127.0.0.1:4173/", false},
      {"main", "https://example.com/", false},
      {"main", "about:blank", false},
      {"main", "tavo://elsewhere/index.html", false},
      {"main", "tavo-asset://localhost/x.pdf", false},
      {"mcp-admin", "tavo://localhost/mcp-admin/index.html", true},
      {"mcp-admin", "http://127.0.0.1:4173/", false},     // the harness stays in main
      {"gateway-media", "tavo://localhost/gateway-media/index.html", true},
      {"gateway-media", "https://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::window_may_show(c.window, c.url), c.shown) << c.window << " " << c.url;
  // The origin is scheme, host and port with no trailing slash, unlike the URLs above.
  EXPECT_EQ(config::harness_origin(), "http://127.0.0.1:4173");
}

// With no port set there is no harness origin at all, so the loopback URL that main accepted above
// is now refused.
TEST(WindowPages, BeforeTheHarnessIsReadyMainShowsOnlyOurPagesAndNobodyFrames) {
  HarnessAt none(std::nullopt);
  EXPECT_TRUE(config::window_may_show("main", "tavo://localhost/index.html"));
  EXPECT_FALSE(config::window_may_show("main", "http://127.0.0.1:4173/"));
  EXPECT_EQ(config::harness_origin(), std::nullopt);
}

}  // namespace
