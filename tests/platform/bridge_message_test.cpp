#include "platform/api/bridge_message.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kKey = "0123456789abcdefghij";

TEST(BridgeMessage, AcceptsKeyedCommandAndDefaultsArgs) {
  auto r = platform::parse_bridge_message(R"({"key":"0123456789abcdefghij","cmd":"gateway_status"})", kKey);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->command, "gateway_status");
  EXPECT_EQ(r->args, support::Json::object());

  auto with_args =
      platform::parse_bridge_message(R"({"key":"0123456789abcdefghij","cmd":"x","args":{"libraryId":"a"}})", kKey);
  ASSERT_TRUE(with_args);
  EXPECT_EQ(with_args->args["libraryId"], "a");
}

TEST(BridgeMessage, RefusesEverythingElseWithOnePlainText) {
  const char* cases[] = {
      "",                                                   // nothing
      "not json",                                           // unparsable
      R"("a string")",                                      // not an object
      R"([{"key":"0123456789abcdefghij","cmd":"x"}])",      // an array
      R"({"cmd":"x"})",                                     // no key
      R"({"key":"wrong-key-wrong-key-","cmd":"x"})",        // wrong key
      R"({"key":"0123456789abcdefghi","cmd":"x"})",         // a prefix of the key
      R"({"key":12345,"cmd":"x"})",                         // key of another type
      R"({"key":"0123456789abcdefghij"})",                  // no command
      R"({"key":"0123456789abcdefghij","cmd":""})",         // empty command
      R"({"key":"0123456789abcdefghij","cmd":["x"]})",      // command not a string
  };
  for (const char* text : cases) {
    auto r = platform::parse_bridge_message(text, kKey);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), platform::kInvalidRequestText) << text;
  }
}

TEST(BridgeMessage, EnvelopesCarryValueOrError) {
  EXPECT_EQ(support::dump_json(platform::ok_envelope(support::Json{{"a", 1}})), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(support::dump_json(platform::ok_envelope(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(support::dump_json(platform::error_envelope("Command x not found")),
            R"({"ok":false,"error":"Command x not found"})");
}

TEST(BridgeMessage, ScriptHoldsKeyAsLiteralAndEmitQuotesItsInput) {
  auto script = platform::bridge_script(kKey);
  EXPECT_NE(script.find("\"0123456789abcdefghij\""), std::string::npos);
  EXPECT_NE(script.find("\"tavoInvoke\""), std::string::npos);
  EXPECT_EQ(script.find('%'), std::string::npos);  // every placeholder filled

  auto emit = platform::emit_script("ev\");alert(1);//", support::Json{{"t", "</script>\n"}});
  EXPECT_EQ(emit, R"(window.__TAVO__ && window.__TAVO__.__emit("ev\");alert(1);//", {"t":"</script>\n"});)");
}

}  // namespace
