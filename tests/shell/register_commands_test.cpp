#include "shell/register_commands.h"

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "account/account_state.h"
#include "dispatch_fixture.h"
#include "gateway_bridge/gateway_state.h"
#include "gateway_media/media_state.h"
#include "support/env_var_guard.h"
#include "support/temp_dir.h"

namespace {

using dispatch_testing::DispatchTest;
using support::Json;

class BuiltinCommandsTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    shell::register_builtin_commands();
  }
  testing_support::TempDir dir_;
  testing_support::EnvVarGuard zel_home_{"ZEL_HOME", (dir_ / "zel").string()};
};

TEST_F(BuiltinCommandsTest, RecordArgumentsAreReadWithTheirOwnFieldTexts) {
  struct Case {
    const char* command;
    const char* payload;
    std::string error;
  } cases[] = {
      {"mcp_add", R"({"input":{"transport":"stdio"}})",
       "invalid args `input` for command `mcp_add`: missing field `serverName`"},
      {"mcp_update", R"({"id":"mcp-a","input":{"serverName":"a","transport":"stdio","args":"x"}})",
       "invalid args `input` for command `mcp_update`: invalid type: string \"x\", expected a sequence"},
      {"ui_runtime_ready", R"({"report":{"featureButtons":3,"versionText":"0.6.3"}})",
       "invalid args `report` for command `ui_runtime_ready`: missing field `redundantMarkHidden`"},
      {"capability_admin_ready", R"({"report":[]})",
       "invalid args `report` for command `capability_admin_ready`: invalid type: sequence, expected struct "
       "CapabilityAdminReport"},
  };
  for (const auto& c : cases) {
    auto answer = call_and_wait(c.command, Json::parse(c.payload));
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->value, Json(c.error)) << c.command;
  }
}

TEST_F(BuiltinCommandsTest, CapabilityCommandsReachTheirModules) {
  auto added = call_and_wait(
      "mcp_add", Json::parse(R"({"input":{"serverName":"files","transport":"stdio","command":"npx"}})"));
  ASSERT_TRUE(added && added->ok) << (added ? added->value.dump() : "no answer");
  EXPECT_EQ(added->value[0]["id"], "mcp-files");

  auto listed = call_and_wait("mcp_list", Json::object());
  ASSERT_TRUE(listed && listed->ok);
  EXPECT_EQ(listed->value.size(), 1u);

  auto skills = call_and_wait("skill_list", Json::object());
  ASSERT_TRUE(skills && skills->ok) << (skills ? skills->value.dump() : "no answer");
  EXPECT_TRUE(skills->value.is_array());

  auto ready = call_and_wait("capability_admin_ready", Json::parse(R"({"report":{"mcpCount":1,"skillCount":0}})"));
  ASSERT_TRUE(ready && ready->ok);
  EXPECT_TRUE(ready->value.is_null());
}

TEST_F(BuiltinCommandsTest, AccountAndGatewayCommandsReachTheirModules) {
  app_.data_dir_ = dir_ / "data";
  app_.states().manage(std::make_shared<account::AccountState>());
  gateway_bridge::register_gateway_session_state(app_);
  auto status = call_and_wait("account_status", Json::object());
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->value.dump(), R"({"signedIn":false,"loginPending":false,"user":null})");
  auto logout = call_and_wait("account_logout", Json::object());
  ASSERT_TRUE(logout && logout->ok);
  EXPECT_TRUE(logout->value.is_null());
  EXPECT_EQ(account::account_state(app_).generation, 1u);
  // Sign-out reset the gateway session too.
  EXPECT_EQ(gateway_bridge::gateway_session_state(app_).revision.load(), 1u);

  auto gateway = call_and_wait("gateway_status", Json::object());
  ASSERT_TRUE(gateway && gateway->ok);
  EXPECT_EQ(gateway->value["walletLabel"], "登录后可用");
  auto wallet = call_and_wait("gateway_refresh_wallet", Json::object());
  ASSERT_TRUE(wallet && !wallet->ok);
  EXPECT_EQ(wallet->value, "尚未登录");
}

TEST_F(BuiltinCommandsTest, RemoteKnowledgeCommandsReachTheirClient) {
  app_.states().manage(std::make_shared<account::AccountState>());
  for (const char* name : {"knowledge_vyra_spaces", "knowledge_vyra_pages", "knowledge_vyra_page", "knowledge_vyra_search"}) {
    auto answer = call_and_wait(name, Json::parse(R"({"spaceId":"x","pageId":"p","query":"q"})"));
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->value, Json("尚未登录")) << name;
  }
}

TEST_F(BuiltinCommandsTest, MediaCommandsReachTheirModule) {
  app_.data_dir_ = dir_ / "data";
  app_.states().manage(std::make_shared<account::AccountState>());
  app_.states().manage(std::make_shared<gateway_media::MediaState>());
  const char* commands[][2] = {{"gateway_media_catalog", "{}"},
                               {"gateway_media_tasks", "{}"},
                               {"gateway_media_generate", R"({"modelId":"m","taskType":"image_generation",)"
                                                          R"("prompt":"p","projectId":"p"})"},
                               {"gateway_media_query", R"({"id":"i"})"},
                               {"gateway_media_pause", R"({"id":"i","paused":true})"},
                               {"gateway_media_save", R"({"id":"i","index":0})"}};
  for (const auto& [name, args] : commands) {
    auto answer = call_and_wait(name, Json::parse(args));
    ASSERT_TRUE(answer && !answer->ok) << name;
    EXPECT_EQ(answer->value, "请先登录 Tavo Rizo") << name;
  }
}

}  // namespace
