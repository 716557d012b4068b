// The grant check: window label, page address and command together.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "config/grants.h"
#include "commands/command_registry.h"
#include "zel_server/harness_port.h"

namespace {

struct PortScope {
  explicit PortScope(std::optional<uint16_t> port) { zel_server::set_current_harness_port(port); }
  ~PortScope() { zel_server::set_current_harness_port(std::nullopt); }
};

constexpr uint16_t kPort = 4173;

struct GrantCase {
  const char* window;
  const char* url;
  const char* command;
  bool allowed;
};

TEST(Grants, WindowPageAndCommandDecideTogether) {
  PortScope port(kPort);
  const GrantCase cases[] = {
      // the harness page in main: plain http on 127.0.0.1 at the harness port, any path/query/fragment
      {"main", "http://127.0.0.1:4173/", "update_check", true},
      {"main", "http://127.0.0.1:4173", "account_status", true},
      {"main", "http://127.0.0.1:4173/chat/1?x=1#frag", "knowledge_import", true},
      {"main", "http://127.0.0.1:4173?q", "open_gateway_media", true},
      {"main", "http://127.0.0.1:4173#top", "ui_runtime_ready", true},
      {"main", "http://127.0.0.1:4173/", "knowledge_source_preview_path", true},
      {"main", "http://127.0.0.1:4173/", "knowledge_ocr_install", true},
      // ... but not the capability-manager or media commands
      {"main", "http://127.0.0.1:4173/", "mcp_list", false},
      {"main", "http://127.0.0.1:4173/", "gateway_media_catalog", false},
      // other origins
      {"main", "http://127.0.0.1:4174/", "update_check", false},
      {"main", "http://localhost:4173/", "update_check", false},
      {"main", "https://127.0.0.1:4173/", "update_check", false},
      {"main", "http://127.0.0.2:4173/", "update_check", false},
      {"main", "http://127.0.0.1/", "update_check", false},
      {"main", "http://127.0.0.1:/", "update_check", false},
      {"main", "http://user@127.0.0.1:4173/", "update_check", false},
      {"main", "http://127.0.0.1:4173@evil.example/", "update_check", false},
      {"main", "http://127.0.0.1.evil.example:4173/", "update_check", false},
      {"main", "http://127.0.0.1:41730/", "update_check", false},
      {"main", "http://127.0.0.1:4173x/", "update_check", false},
      {"main", "HTTP://127.0.0.1:4173/", "update_check", false},
      {"main", "", "update_check", false},
      // the start page: a local page in main holds no application command
      {"main", "tavo://localhost/index.html", "account_status", false},
      {"main", "tavo://localhost/index.html", "update_check", false},
      // capability manager
      {"mcp-admin", "tavo://localhost/mcp-admin/index.html", "mcp_list", true},
      {"mcp-admin", "tavo://localhost/mcp-admin/index.html", "skill_pick_import_path", true},
      {"mcp-admin", "tavo://localhost/mcp-admin/index.html", "capability_admin_ready", true},
      {"mcp-admin", "tavo://localhost/mcp-admin/index.html", "update_check", false},
      {"mcp-admin", "http://127.0.0.1:4173/", "mcp_list", false},
      // media page
      {"gateway-media", "tavo://localhost/gateway-media/index.html", "gateway_status", true},
      {"gateway-media", "tavo://localhost/gateway-media/index.html", "gateway_media_save", true},
      {"gateway-media", "tavo://localhost/gateway-media/index.html", "gateway_refresh_wallet", false},
      {"gateway-media", "http://127.0.0.1:4173/", "gateway_status", false},
      // an unknown window, or a label differing in case
      {"other", "http://127.0.0.1:4173/", "update_check", false},
      {"other", "tavo://localhost/index.html", "mcp_list", false},
      {"Main", "http://127.0.0.1:4173/", "update_check", false},
      // the command name is matched exactly
      {"main", "http://127.0.0.1:4173/", "Update_check", false},
      {"main", "http://127.0.0.1:4173/", "update_check ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::command_allowed(c.window, c.url, c.command), c.allowed)
        << c.window << " " << c.url << " " << c.command;
  }
}

TEST(Grants, NoRemotePageHoldsAGrantBeforeTheHarnessIsReady) {
  PortScope port(std::nullopt);
  EXPECT_FALSE(config::command_allowed("main", "http://127.0.0.1:4173/", "update_check"));
  EXPECT_FALSE(config::is_harness_page_url("http://127.0.0.1:4173/"));
  // Local grants do not depend on the harness.
  EXPECT_TRUE(config::command_allowed("mcp-admin", "tavo://localhost/mcp-admin/index.html", "mcp_list"));
}

TEST(Grants, PermissionOnlyNamesAreRefusedEverywhere) {
  PortScope port(kPort);
  for (auto name : config::permission_only_commands()) {
    for (const char* window : {"main", "mcp-admin", "gateway-media"}) {
      for (const char* url : {"http://127.0.0.1:4173/", "tavo://localhost/index.html"})
        EXPECT_FALSE(config::command_allowed(window, url, name)) << window << " " << url << " " << name;
    }
  }
}

TEST(Grants, EveryServedCommandIsGrantedAndGroupsHaveTheirSizes) {
  std::set<std::string> granted;
  size_t harness = 0, admin = 0, media = 0, main_local = 0;
  for (const auto& grant : config::command_grants()) {
    for (auto c : grant.commands) granted.insert(std::string(c));
    if (grant.window == "main" && grant.origin == config::PageOrigin::Harness) harness = grant.commands.size();
    if (grant.window == "main" && grant.origin == config::PageOrigin::Local) main_local = grant.commands.size();
    if (grant.window == "mcp-admin") admin = grant.commands.size();
    if (grant.window == "gateway-media") media = grant.commands.size();
  }
  EXPECT_EQ(harness, 33u);
  EXPECT_EQ(admin, 12u);
  EXPECT_EQ(media, 7u);
  EXPECT_EQ(main_local, 0u);
  auto served = commands::command_registry().names();
  EXPECT_EQ(granted, std::set<std::string>(served.begin(), served.end()));
}

}  // namespace
