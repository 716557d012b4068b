// Argument reading through the real dispatcher: the exact text a page gets for
// every kind of bad argument, and what the body sees when reading succeeds.
#include <atomic>
#include <functional>
#include <limits>

#include "dispatch_fixture.h"
#include "commands/command_args.h"
#include "support/serde_text.h"

namespace {

using dispatch_testing::DispatchTest;
using support::Json;

struct ArgCase {
  std::string command;
  Json payload;
  std::string error;  // empty: the body is reached
  std::function<Json(const commands::CommandArgs&)> seen = {};  // the body's reply
  Json expected_reply = nullptr;
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string args_error(const std::string& arg, const std::string& command, const std::string& detail) {
  return "invalid args `" + arg + "` for command `" + command + "`: " + detail;
}

TEST_F(DispatchTest, ArgumentsAreReadWithTheExactErrorTexts) {
  const std::vector<ArgCase> cases = {
      // text
      {"skill_read", Json::object(), args_error("path", "skill_read", "command skill_read missing required key path")},
      {"skill_read", {{"path", nullptr}}, args_error("path", "skill_read", "invalid type: null, expected a string")},
      {"skill_read", {{"path", 5}}, args_error("path", "skill_read", "invalid type: integer `5`, expected a string")},
      {"skill_read", {{"path", ""}, {"ignored", 1}}, "", [](auto& a) { return Json(a.text("path")); }, ""},
      {"skill_read", nullptr, args_error("path", "skill_read", "command skill_read missing required key path")},
      {"skill_read", Json::binary({1, 2}),
       args_error("path", "skill_read",
                  "command skill_read expected a value for key path but the IPC call used a bytes payload")},
      // optional text: missing and null are the same
      {"open_capability_manager", Json::object(), "", [](auto& a) { return opt(a.optional_text("tab")); }, nullptr},
      {"open_capability_manager", {{"tab", nullptr}}, "", [](auto& a) { return opt(a.optional_text("tab")); }, nullptr},
      {"open_capability_manager", {{"tab", "mcp"}}, "", [](auto& a) { return opt(a.optional_text("tab")); }, "mcp"},
      {"open_capability_manager", {{"tab", 5}},
       args_error("tab", "open_capability_manager", "invalid type: integer `5`, expected a string")},
      {"knowledge_source_reprocess", {{"sourceId", "s1"}}, "",
       [](auto& a) { return Json::array({a.text("sourceId"), opt(a.optional_text("ocrProvider"))}); },
       Json::array({"s1", nullptr})},
      // unsigned integer
      {"gateway_media_save", {{"id", "t"}, {"index", -1}},
       args_error("index", "gateway_media_save", "invalid value: integer `-1`, expected u64")},
      {"gateway_media_save", {{"id", "t"}, {"index", 1.5}},
       args_error("index", "gateway_media_save", "invalid type: floating point `1.5`, expected u64")},
      {"gateway_media_save", {{"id", "t"}, {"index", "3"}},
       args_error("index", "gateway_media_save", "invalid type: string \"3\", expected u64")},
      {"gateway_media_save", {{"id", "t"}, {"index", 0}}, "", [](auto& a) { return Json(a.u64("index")); }, 0},
      {"gateway_media_save", {{"id", "t"}, {"index", std::numeric_limits<uint64_t>::max()}}, "",
       [](auto& a) { return Json(a.u64("index")); }, std::numeric_limits<uint64_t>::max()},
      // the first failing argument stops the reading
      {"gateway_media_save", {{"index", "bad"}},
       args_error("id", "gateway_media_save", "command gateway_media_save missing required key id")},
      // boolean
      {"skill_set_enabled", {{"path", "p"}, {"enabled", "true"}},
       args_error("enabled", "skill_set_enabled", "invalid type: string \"true\", expected a boolean")},
      {"gateway_media_pause", {{"id", "t"}, {"paused", false}}, "",
       [](auto& a) { return Json(a.boolean("paused")); }, false},
      // list of texts
      {"knowledge_import", {{"libraryId", "l"}, {"paths", Json::array({"a", 1})}},
       args_error("paths", "knowledge_import", "invalid type: integer `1`, expected a string")},
      {"knowledge_import", {{"libraryId", "l"}, {"paths", "a"}},
       args_error("paths", "knowledge_import", "invalid type: string \"a\", expected a sequence")},
      {"knowledge_import", {{"libraryId", "l"}, {"paths", Json::array({"a", "b"})}}, "",
       [](auto& a) { return Json(a.texts("paths")); }, Json::array({"a", "b"})},
      // object: the record's type check by default
      {"ui_runtime_ready", Json::object(),
       args_error("report", "ui_runtime_ready", "command ui_runtime_ready missing required key report")},
      {"ui_runtime_ready", {{"report", 5}},
       args_error("report", "ui_runtime_ready", "invalid type: integer `5`, expected struct UiRuntimeReport")},
      {"knowledge_ai_settings_save", {{"settings", Json::array()}},
       args_error("settings", "knowledge_ai_settings_save", "invalid type: sequence, expected struct KnowledgeAiSettings")},
      {"mcp_update", {{"id", "mcp-a"}, {"input", {{"serverName", "a"}}}}, "",
       [](auto& a) { return Json::array({a.text("id"), a.object("input")}); },
       Json::array({"mcp-a", {{"serverName", "a"}}})},
      // a command without arguments does not look at the payload
      {"mcp_list", "not an object", "", [](auto&) { return Json(nullptr); }, nullptr},
      {"skill_list", Json::binary({1}), "", [](auto&) { return Json(nullptr); }, nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + support::dump_json(c.payload));
    std::atomic<int> runs{0};
    auto seen = c.seen;
    commands::command_registry().set_body(c.command, [&runs, seen](platform::App&, const commands::CommandArgs& a) {
      ++runs;
      return support::Result<Json>(seen ? seen(a) : Json(nullptr));
    });
    auto answer = call_and_wait(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(answer->ok) << answer->value;
      EXPECT_EQ(answer->value, c.expected_reply);
      EXPECT_EQ(runs.load(), 1);
    } else {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->value, Json(c.error));
      EXPECT_EQ(runs.load(), 0);
    }
  }
}

TEST_F(DispatchTest, RecordParserErrorsReachThePageInTheArgumentWrapper) {
  commands::command_registry().set_record_parser("ui_runtime_ready", "report", [](const Json& v) -> support::Status {
    if (!v.contains("redundantMarkHidden")) return support::fail(support::missing_field("redundantMarkHidden"));
    return {};
  });
  int runs = 0;
  commands::command_registry().set_body("ui_runtime_ready", [&](platform::App&, const commands::CommandArgs&) {
    ++runs;
    return support::Result<Json>(nullptr);
  });

  auto refused = call_and_wait("ui_runtime_ready", {{"report", {{"featureButtons", 3}}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, Json(args_error("report", "ui_runtime_ready", "missing field `redundantMarkHidden`")));
  // The type check still comes first.
  auto wrong_type = call_and_wait("ui_runtime_ready", {{"report", "x"}});
  EXPECT_EQ(wrong_type->value,
            Json(args_error("report", "ui_runtime_ready", "invalid type: string \"x\", expected struct UiRuntimeReport")));
  EXPECT_EQ(runs, 0);

  auto accepted = call_and_wait("ui_runtime_ready", {{"report", {{"redundantMarkHidden", true}}}});
  EXPECT_TRUE(accepted->ok);
  EXPECT_EQ(accepted->value, Json(nullptr));
  EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTest, RegistryRefusesUnknownNamesWhenInstalling) {
  auto body = [](platform::App&, const commands::CommandArgs&) { return support::Result<Json>(nullptr); };
  EXPECT_THROW(commands::command_registry().set_body("knowledge_list", body), std::out_of_range);
  EXPECT_THROW(commands::command_registry().set_record_parser("mcp_add", "report", {}), std::out_of_range);
  EXPECT_THROW(commands::command_registry().set_record_parser("skill_read", "path", {}), std::out_of_range);
}

}  // namespace
