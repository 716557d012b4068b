// The harness provider patch: labels, the document read back by a YAML
// reader, and writes that happen only when the text changes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "gateway_bridge/gateway_state.h"
#include "gateway_bridge/provider_patch.h"
#include "mcp_config/yaml_value.h"
#include "support/env_var_guard.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using gateway_bridge::GatewayModel;

// Builds a model whose context window (200000) and output limit (8192) are fixed, so each test
// varies only the id, display name, channel, streaming and vision flags. The read-back test checks
// these two numbers in the document.
GatewayModel model(std::string id, std::string display, std::string channel, bool streaming, bool vision) {
  GatewayModel m;
  m.model_id = std::move(id);
  m.display_name = std::move(display);
  m.channel_name = std::move(channel);
  m.capabilities.streaming = streaming;
  m.capabilities.vision = vision;
  m.context_window_tokens = 200000;
  m.max_output_tokens = 8192;
  return m;
}

// The label puts the channel and " / " in front of the display name. It is left alone when the
// channel is empty or when the name already starts with exactly "channel / ". The last case shows
// that "Fast/Alpha", with no spaces around the slash, does not count as already prefixed, so it
// gets the prefix again.
TEST(ProviderPatch, ModelLabelTable) {
  struct Case {
    const char* display;
    const char* channel;
    const char* label;
  } cases[] = {
      {"Alpha", "", "Alpha"},
      {"Fast / Alpha", "Fast", "Fast / Alpha"},
      {"Alpha", "Fast", "Fast / Alpha"},
      {"Fast/Alpha", "Fast", "Fast / Fast/Alpha"},
  };
  // Every case has streaming on, so the extra text that a non-streaming model gets (see the next
  // test) never changes these labels.
  for (const auto& c : cases)
    EXPECT_EQ(gateway_bridge::gateway_model_label(model("m", c.display, c.channel, true, false)), c.label)
        << c.display << " | " << c.channel;
}

// Renders the patch for one base URL and two models, then parses it with the project's own YAML
// reader. This checks the structure and not the exact text. The root must be a one-item sequence
// whose "insert" list holds a single provider entry. That entry is marked managed, carries the
// base URL unchanged, and lists the models in the order they were given.
TEST(ProviderPatch, DocumentReadsBackWithTheProviderAndModels) {
  auto text = gateway_bridge::gateway_patch_text(
      "http://127.0.0.1:4000/gateway/abc/v1",
      {model("m1", "One", "", false, true), model("m2", "123", "ch", true, false)});
  // The renderer returns a result. On failure, error() holds the reason, which is printed here.
  ASSERT_TRUE(text) << text.error();
  auto doc = mcp_config::parse_yaml_document(*text);
  // Both the parse result and the value it holds must be present. The rendered text is printed if
  // either is missing.
  ASSERT_TRUE(doc && *doc) << *text;
  const auto& root = **doc;
  ASSERT_TRUE(root.is_sequence());
  ASSERT_EQ(root.items.size(), 1u);
  const auto* insert = root.items[0].get("insert");
  ASSERT_TRUE(insert && insert->is_sequence() && insert->items.size() == 1u);
  const auto& item = insert->items[0];
  EXPECT_EQ(*item.get("id")->as_text(), "tavo-gateway-llm");
  EXPECT_EQ(*item.get("name")->as_text(), "@quorvane-ai/zel-llm-pi-ai");
  const auto* config = item.get("config");
  EXPECT_EQ(*config->get("managed"), mcp_config::YamlValue::from_bool(true));
  const auto* provider = config->get("providers")->get("tavo-gateway");
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider->get("api")->as_text(), "openai-completions");
  EXPECT_EQ(*provider->get("apiKeyEnv")->as_text(), "TAVO_GATEWAY_LOCAL_API_KEY");
  EXPECT_EQ(*provider->get("baseURL")->as_text(), "http://127.0.0.1:4000/gateway/abc/v1");
  EXPECT_EQ(*provider->get("displayName")->as_text(), "Tavo Gateway");
  const auto& models = provider->get("models")->items;
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(*models[0].get("id")->as_text(), "tavo-gateway:m1");
  // m1 has streaming off, so its label gains " · " followed by a non-streaming marker.
  EXPECT_EQ(*models[0].get("name")->as_text(), "One · 非流式");
  ASSERT_EQ(models[0].get("input")->items.size(), 2u);
  // m1 has vision on, so "image" is added as a second input kind after the default one.
  EXPECT_EQ(*models[0].get("input")->items[1].as_text(), "image");
  EXPECT_EQ(*models[0].get("contextWindow"), mcp_config::YamlValue::from_uint(200000));
  EXPECT_EQ(*models[0].get("maxTokens"), mcp_config::YamlValue::from_uint(8192));
  // A display name that looks like a number stays a text.
  EXPECT_EQ(*models[1].get("name")->as_text(), "ch / 123");
  // With vision off, m2 lists only the one default input kind.
  EXPECT_EQ(models[1].get("input")->items.size(), 1u);
}

// Members are built in the order they are declared. home_ must therefore come before zel_home_,
// which reads home_.path() to point ZEL_HOME at a "sub" folder inside the temporary home. SetUp
// registers the session state on the fake app before any test looks it up.
class ProviderPatchWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { gateway_bridge::register_gateway_session_state(app_); }
  std::filesystem::path patch() const { return home_.path() / "sub" / "tavo-gateway.patch.yml"; }

  testing_support::TempDir home_;
  testing_support::EnvVarGuard zel_home_{"ZEL_HOME", (home_.path() / "sub").string()};
  testing_support::FakeApp app_;
};

// The checks run in a fixed order. With no bridge base, the write fails with the bridge error.
// With a base but no session, it fails with the session error. Neither failure creates the patch
// file.
TEST_F(ProviderPatchWriteTest, NoBridgeOrNoSessionWritesNothing) {
  auto& state = gateway_bridge::gateway_session_state(app_);
  auto no_bridge = gateway_bridge::write_gateway_patch(app_);
  ASSERT_FALSE(no_bridge);
  EXPECT_EQ(no_bridge.error(), "Tavo Gateway 本机桥接尚未启动");

  state.set_bridge_base("http://127.0.0.1:1/gateway/t/v1");
  auto no_session = gateway_bridge::write_gateway_patch(app_);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "Tavo Gateway 会话不可用");
  EXPECT_FALSE(std::filesystem::exists(patch()));
}

// The first write returns true, leaves a private file (mode 0600) and no ".tmp" sibling, and its
// bytes equal gateway_patch_text for the same base and models.
TEST_F(ProviderPatchWriteTest, WritesPrivatelyOnlyWhenTheTextChanges) {
  auto& state = gateway_bridge::gateway_session_state(app_);
  state.set_bridge_base("http://127.0.0.1:1/gateway/t/v1");
  state.session.emplace();
  state.session->models = {model("m1", "One", "", true, false)};

  EXPECT_EQ(gateway_bridge::write_gateway_patch(app_), true);
  struct stat st{};
  ASSERT_EQ(::stat(patch().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(patch().string() + ".tmp"));
  auto first = support::read_file(patch());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *gateway_bridge::gateway_patch_text("http://127.0.0.1:1/gateway/t/v1", state.session->models));

  // The same session again: not changed, and the file is not touched.
  ASSERT_EQ(::chmod(patch().c_str(), 0640), 0);
  // The chmod to 0640 acts as a marker. An unchanged write returns false and the mode stays 0640,
  // which shows the file was not rewritten and its mode was not reset.
  EXPECT_EQ(gateway_bridge::write_gateway_patch(app_), false);
  ASSERT_EQ(::stat(patch().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Adding a model changes the rendered text, so the write happens again and reports true.
  state.session->models.push_back(model("m2", "Two", "", true, false));
  EXPECT_EQ(gateway_bridge::write_gateway_patch(app_), true);
  EXPECT_NE(*support::read_file(patch()), *first);
}

}  // namespace
