/*
 * Tests the steps between a JSON request and a stored server record. parse_mcp_server_input
 * type-checks members with fixed error wording. validate_mcp_server_input applies the name,
 * transport and required-field rules. mcp_server_from_input copies fields under a given id.
 * mcp_server_to_json and mcp_servers_to_json go back to JSON with a fixed member order and YAML
 * keys turned into member names.
 */
#include "mcp_config/mcp_server_input.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "mcp_config/mcp_server.h"

namespace mcp_config {
namespace {

using support::Json;

// The whole message is compared, so any change to the pattern text breaks these tests.
const std::string kNameRule = "serverName 必须匹配 ^[A-Za-z0-9_-]{1,32}$（字母/数字/_-，≤32 字符）";

// A present member of the wrong type is reported before a missing required one: {"transport":5}
// gives a type error, not a missing serverName. A negative timeout is an invalid value, while a
// float or a string is an invalid type.
TEST(ParseMcpServerInput, ErrorTable) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct McpServerInput)"},
      {R"([])", "invalid type: sequence, expected struct McpServerInput"},
      {R"(null)", "invalid type: null, expected struct McpServerInput"},
      {R"({})", "missing field `serverName`"},
      {R"({"serverName":"a"})", "missing field `transport`"},
      {R"({"transport":5})", "invalid type: integer `5`, expected a string"},
      {R"({"serverName":null,"transport":"stdio"})", "invalid type: null, expected a string"},
      {R"({"serverName":"a","transport":"stdio","env":"x"})", R"(invalid type: string "x", expected a map)"},
      {R"({"serverName":"a","transport":"stdio","env":[1]})", "invalid type: sequence, expected a map"},
      {R"({"serverName":"a","transport":"stdio","headers":true})", "invalid type: boolean `true`, expected a map"},
      {R"({"serverName":"a","transport":"stdio","args":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"serverName":"a","transport":"stdio","args":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"serverName":"a","transport":"stdio","command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"serverName":"a","transport":"stdio","toolCallTimeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"serverName":"a","transport":"stdio","toolCallTimeoutMs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"serverName":"a","transport":"stdio","toolCallTimeoutMs":"5"})", R"(invalid type: string "5", expected u64)"},
  };
  for (const auto& c : cases) {
    // Every case must be rejected with exactly the listed message.
    auto r = parse_mcp_server_input(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(ParseMcpServerInput, NullMeansAbsentAndUnknownMembersAreIgnored) {
  // A null member counts as absent, and unknown members such as somethingElse are skipped.
  auto r = parse_mcp_server_input(Json::parse(
      R"({"serverName":"s","transport":"stdio","command":null,"args":null,"env":null,"cwd":null,"url":null,
          "headers":null,"toolCallTimeoutMs":null,"somethingElse":[1,2]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->serverName, "s");
  EXPECT_FALSE(r->command || r->args || r->env || r->cwd || r->url || r->headers || r->toolCallTimeoutMs);

  auto full = parse_mcp_server_input(Json::parse(
      R"({"toolCallTimeoutMs":18446744073709551615,"env":{"Z":"1","A":2,"N":null,"L":[true,1.5],"M":{"k":"v"}},
          "args":[" a ",""],"transport":"stdio","serverName":"s"})"));
  ASSERT_TRUE(full) << full.error();
  // The largest u64 is accepted.
  EXPECT_EQ(full->toolCallTimeoutMs, UINT64_MAX);
  EXPECT_EQ(full->args, (std::vector<std::string>{" a ", ""}));
  ASSERT_TRUE(full->env);
  const auto& env = full->env->entries;
  ASSERT_EQ(env.size(), 5u);
  // env keeps input order (Z before A, unsorted) and any JSON value type. 2 becomes UInt, 1.5
  // becomes Float, and nested arrays and objects stay nested.
  EXPECT_EQ(env[0].key.text, "Z");
  EXPECT_EQ(env[0].value.kind, YamlValue::Kind::String);
  EXPECT_EQ(env[1].value.kind, YamlValue::Kind::UInt);
  EXPECT_EQ(env[2].value.kind, YamlValue::Kind::Null);
  EXPECT_EQ(env[3].value.items.at(1).kind, YamlValue::Kind::Float);
  EXPECT_TRUE(env[4].value.is_mapping());
}

McpServerInput input(std::string name, std::string transport, std::optional<std::string> command,
                     std::optional<std::string> url = std::nullopt) {
  McpServerInput in;
  in.serverName = std::move(name);
  in.transport = std::move(transport);
  in.command = std::move(command);
  in.url = std::move(url);
  return in;
}

// Names must be 1 to 32 characters from [A-Za-z0-9_-]: 32 'a' pass, 33 fail, and é fails. An empty
// name with a bogus transport reports the name, so the name is checked first.
TEST(ValidateMcpServerInput, RuleTable) {
  struct Case {
    McpServerInput in;
    std::string error;  // empty: accepted
  } cases[] = {
      {input(std::string(32, 'a'), "stdio", "run"), ""},
      {input("A-z_09", "stdio", "run"), ""},
      {input(std::string(33, 'a'), "stdio", "run"), kNameRule},
      {input("a.b", "stdio", "run"), kNameRule},
      {input("a b", "stdio", "run"), kNameRule},
      {input("é", "stdio", "run"), kNameRule},
      {input("", "stdio", "run"), kNameRule},
      {input("", "bogus", std::nullopt), kNameRule},
      {input("s", "STDIO", "run"), "未知传输类型: STDIO（stdio | streamable-http）"},
      {input("s", " stdio", "run"), "未知传输类型:  stdio（stdio | streamable-http）"},
      {input("s", "stdio", std::nullopt), "stdio 传输必须填写 command"},
      {input("s", "stdio", "   "), "stdio 传输必须填写 command"},
      {input("s", "stdio", "\xE3\x80\x80\t"), "stdio 传输必须填写 command"},
      {input("s", "stdio", "  run  "), ""},
      {input("s", "stdio", "run", "http://also"), ""},
      {input("s", "streamable-http", "run"), "streamable-http 传输必须填写 url"},
      {input("s", "streamable-http", std::nullopt, " "), "streamable-http 传输必须填写 url"},
      {input("s", "streamable-http", std::nullopt, "http://127.0.0.1:1/x"), ""},
  };
  for (const auto& c : cases) {
    auto r = validate_mcp_server_input(c.in);
    if (c.error.empty()) EXPECT_TRUE(r) << c.in.serverName << "/" << c.in.transport << ": " << r.error();
    else EXPECT_EQ(r ? std::string("<accepted>") : r.error(), c.error) << c.in.serverName << "/" << c.in.transport;
  }
}

TEST(McpServerFromInput, CopiesFieldsUnchanged) {
  auto in = input("s", "stdio", "  run  ");
  in.cwd = " /tmp ";
  // The id comes from the caller, not from the name, and no field is trimmed. mcp_server_id
  // derives ids by prefixing "mcp-".
  auto s = mcp_server_from_input(in, "mcp-old");
  EXPECT_EQ(s.id, "mcp-old");
  EXPECT_EQ(s.command, "  run  ");
  EXPECT_EQ(s.cwd, " /tmp ");
  EXPECT_EQ(mcp_server_id("s"), "mcp-s");
}

TEST(McpServerJson, MembersInOrderAndOnlyWhenPresent) {
  McpServer s;
  s.id = "mcp-s";
  s.serverName = "s";
  s.transport = "stdio";
  // Absent optional fields are left out of the JSON.
  EXPECT_EQ(support::dump_json(*mcp_server_to_json(s)), R"({"id":"mcp-s","serverName":"s","transport":"stdio"})");

  // Fields are set in reverse order, yet the output order stays fixed.
  s.toolCallTimeoutMs = 30000;
  s.headers = YamlValue::mapping({{YamlValue::from_text("H"), YamlValue::from_text("v")}});
  s.url = "http://x";
  s.cwd = "/w";
  auto env = YamlValue::mapping();
  env.entries.push_back({YamlValue::from_text("TEXT"), YamlValue::from_text("1")});
  env.entries.push_back({YamlValue::from_uint(1), YamlValue::from_bool(true)});
  env.entries.push_back({YamlValue::from_int(-2), YamlValue::null()});
  env.entries.push_back({YamlValue::from_bool(false), YamlValue::from_float(1.5)});
  env.entries.push_back({YamlValue::from_float(2.5), YamlValue::sequence({YamlValue::from_text("x")})});
  auto tagged = YamlValue::from_uint(9);
  tagged.tag = "!t";
  env.entries.push_back({YamlValue::from_text("T"), tagged});
  s.env = env;
  s.args = std::vector<std::string>{"a"};
  s.command = "run";
  auto json = mcp_server_to_json(s);
  ASSERT_TRUE(json) << json.error();
  // Non-text env keys become member names (1 to "1", -2 to "-2", false to "false", 2.5 to "2.5").
  // The !t tag is dropped, leaving the bare 9.
  EXPECT_EQ(support::dump_json(*json),
            R"({"id":"mcp-s","serverName":"s","transport":"stdio","command":"run","args":["a"],)"
            R"("env":{"TEXT":"1","1":true,"-2":null,"false":1.5,"2.5":["x"],"T":9},"cwd":"/w","url":"http://x",)"
            R"("headers":{"H":"v"},"toolCallTimeoutMs":30000})");
}

TEST(McpServerJson, KeysThatCannotBeMemberNamesFail) {
  struct Case {
    YamlValue key;
    const char* error;
  } cases[] = {
      {YamlValue::null(), "key must be a string"},
      {YamlValue::sequence(), "key must be a string"},
      {YamlValue::mapping(), "key must be a string"},
      {YamlValue::from_float(INFINITY), "float key must be finite"},
  };
  for (const auto& c : cases) {
    McpServer s;
    s.headers = YamlValue::mapping({{c.key, YamlValue::from_text("v")}});
    // A single bad key fails the whole list conversion. An infinite float key gets its own
    // message.
    auto r = mcp_servers_to_json({s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace mcp_config
