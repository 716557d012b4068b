/*
 * Pins what build_app_context returns: the identity strings, the three windows with their pages,
 * sizes and visibility, and the shape of the updater's manifest address and key. Each test builds
 * a fresh context and compares it field by field.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <string>


namespace {

TEST(AppConfig, Identity) {
  auto ctx = config::build_app_context();
  EXPECT_EQ(ctx.product_name, "Tavo Rizo");
  EXPECT_EQ(ctx.version, "0.6.3");
  EXPECT_EQ(ctx.identifier, "com.tavowork.mac");
  EXPECT_EQ(ctx.package_name, "tavo-zeda");
  EXPECT_TRUE(ctx.command_allowed);
}

TEST(AppConfig, ThreeWindowsInOrderWithOnlyMainVisible) {
  auto ctx = config::build_app_context();
  struct Expected {
    const char *label, *page, *title;
    int w, h, min_w, min_h;
    bool visible;
  };
  const Expected expected[] = {
      {"main", "index.html", "Tavo Rizo", 1280, 820, 900, 600, true},
      {"gateway-media", "gateway-media/index.html", "Tavo Gateway \xC2\xB7 创作", 1120, 800, 760, 600, false},
      {"mcp-admin", "mcp-admin/index.html", "能力管理 \xC2\xB7 Tavo Rizo", 1120, 760, 720, 560, false},
  };
  // Asserted rather than expected, so the loop below never indexes past the end of a shorter list.
  ASSERT_EQ(ctx.windows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& w = ctx.windows[i];
    const auto& e = expected[i];
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.w);
    EXPECT_EQ(w.height, e.h);
    EXPECT_EQ(w.min_width, e.min_w);
    EXPECT_EQ(w.min_height, e.min_h);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_TRUE(w.centered);
  }
}

TEST(AppConfig, UpdaterManifestIsAtLatestJsonOnAnHttpsHost) {
  auto ctx = config::build_app_context();
  const std::string& endpoint = ctx.updater.endpoint;
  ASSERT_TRUE(endpoint.starts_with("https://")) << endpoint;
  auto path_start = endpoint.find('/', std::string("https://").size());
  ASSERT_NE(path_start, std::string::npos) << endpoint;
  EXPECT_EQ(endpoint.substr(path_start), "/latest.json");
  EXPECT_EQ(ctx.updater.public_key.size(), 152u);
}

}  // namespace
