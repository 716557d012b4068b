#include "platform/api/bridge_message.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kKey = "0123456789abcdefghij";

// The message as the bridge script posts it: args is the arguments' text,
// url the calling frame's address.
std::string message(std::string_view key, std::string_view cmd, std::string_view args_text,
                    std::string_view url = "http://127.0.0.1:4100/") {
  support::Json m = support::Json::object();
  m["key"] = key;
  m["cmd"] = cmd;
  m["args"] = args_text;
  m["url"] = url;
  return m.dump();
}

TEST(BridgeMessage, AcceptsKeyedCommandAndKeepsMemberOrder) {
  auto r = platform::parse_bridge_message(message(kKey, "gateway_status", "{}", "tavo://localhost/x.html"), kKey);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->command, "gateway_status");
  EXPECT_EQ(r->args, support::Json::object());
  EXPECT_EQ(r->page_url, "tavo://localhost/x.html");

  auto null_args = platform::parse_bridge_message(message(kKey, "x", "null"), kKey);
  ASSERT_TRUE(null_args);
  EXPECT_EQ(null_args->args, support::Json::object());

  // Members come out in the order the page wrote them, not sorted.
  auto ordered = platform::parse_bridge_message(
      message(kKey, "x", R"({"env":{"ZETA":"1","ALPHA":"2","MID":"3"},"headers":{"b":"1","a":"2"}})"), kKey);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->args.dump(), R"({"env":{"ZETA":"1","ALPHA":"2","MID":"3"},"headers":{"b":"1","a":"2"}})");

  // An empty name is a name like any other: the grants refuse it.
  auto empty = platform::parse_bridge_message(message(kKey, "", "{}"), kKey);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->command, "");

  // Deep, but within the limit.
  std::string deep = std::string(platform::kMaxArgsDepth, '[') + std::string(platform::kMaxArgsDepth, ']');
  EXPECT_TRUE(platform::parse_bridge_message(message(kKey, "x", deep), kKey));
}

TEST(BridgeMessage, RefusesEverythingElseWithOnePlainText) {
  const std::string deep_outer = std::string(30000, '{') + std::string(30000, '}');
  const std::string cases[] = {
      "",                                                                        // nothing
      "not json",                                                                // unparsable
      R"("a string")",                                                           // not an object
      "[" + message(kKey, "x", "{}") + "]",                                      // an array
      R"({"cmd":"x","args":"{}","url":"tavo://localhost/"})",                    // no key
      message("wrong-key-wrong-key-", "x", "{}"),                                // wrong key
      message("0123456789abcdefghi", "x", "{}"),                                 // a prefix of the key
      R"({"key":12345,"cmd":"x","args":"{}","url":"u"})",                        // key of another type
      R"({"key":"0123456789abcdefghij","args":"{}","url":"u"})",                 // no command
      R"({"key":"0123456789abcdefghij","cmd":["x"],"args":"{}","url":"u"})",     // command not a string
      R"({"key":"0123456789abcdefghij","cmd":"x","url":"u"})",                   // no arguments
      R"({"key":"0123456789abcdefghij","cmd":"x","args":{},"url":"u"})",         // arguments as a value, not text
      R"({"key":"0123456789abcdefghij","cmd":"x","args":"{}"})",                 // no frame address
      R"({"key":"0123456789abcdefghij","cmd":"x","args":"{}","url":["u"]})",     // address not a string
      R"({"key":"0123456789abcdefghij","cmd":"\ud800","args":"{}","url":"u"})",  // lone surrogate in the name
      deep_outer,                                                                // deeply nested message
  };
  for (const auto& text : cases) {
    auto r = platform::parse_bridge_message(text, kKey);
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_EQ(r.error(), platform::kInvalidRequestText) << text.substr(0, 80);
  }
}

TEST(BridgeMessage, KeyedCallsWithBadArgumentsAreRefused) {
  const std::string cases[] = {
      R"({"path":"\ud800"})",                                     // lone high surrogate
      R"(["\udc00x"])",                                           // lone low surrogate
      "{\"a\":",                                                  // cut short
      std::string(30000, '[') + std::string(30000, ']'),          // far too deep
      "{\"a\":" + std::string(platform::kMaxArgsDepth, '[') +  // one level too deep
          std::string(platform::kMaxArgsDepth, ']') + "}",
  };
  for (const auto& args : cases) {
    auto r = platform::parse_bridge_message(message(kKey, "x", args), kKey);
    ASSERT_FALSE(r) << args.substr(0, 40);
    EXPECT_EQ(r.error(), platform::kInvalidArgsText) << args.substr(0, 40);
  }
  // The key is checked first: without it the same arguments are just a bad request.
  auto unkeyed = platform::parse_bridge_message(message("wrong-key-wrong-key-", "x", R"(["\ud800"])"), kKey);
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error(), platform::kInvalidRequestText);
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
  auto global = platform::page_global_script("0f1e2d3c");
  EXPECT_EQ(global.find('%'), std::string::npos);
  EXPECT_NE(global.find("\"0f1e2d3c\""), std::string::npos);

  auto emit = platform::emit_script("ev\");alert(1);//", support::Json{{"t", "</script>\n"}});
  EXPECT_EQ(emit, R"(window.__TAVO__ && window.__TAVO__.__emit("ev\");alert(1);//", {"t":"</script>\n"});)");
}

}  // namespace
