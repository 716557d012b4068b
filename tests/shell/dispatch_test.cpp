// The dispatcher: which names it serves, where each kind runs, and what a page
// gets back from a body, a failing job and a job that ends with a fault.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "config/grants.h"
#include "dispatch_fixture.h"
#include "commands/command_args.h"
#include "commands/command_registry.h"

namespace {

using dispatch_testing::DispatchTest;
using dispatch_testing::Gate;
using dispatch_testing::Rendezvous;
using support::Json;
using ::testing::MatchesRegex;

support::Result<Json> reply_null(platform::App&, const commands::CommandArgs&) { return nullptr; }

TEST_F(DispatchTest, ServesExactlyTheTableNamesByteForByte) {
  const std::vector<std::string> not_found = {
      "Skill_list", "SKILL_LIST", "skill_list ", " skill_list", "skill_lis", "skill", "skill_list\n",
      "skill-list", "", std::string("skill_list\0", 11),
  };
  for (const auto& name : not_found) {
    bool matched = true;
    auto resolver = call(name, Json::object(), &matched);
    EXPECT_FALSE(matched) << name;
    EXPECT_FALSE(resolver->used()) << name;  // the framework answers "not found", not us
  }
  for (auto name : config::permission_only_commands()) {
    bool matched = true;
    call(std::string(name), Json::object(), &matched);
    EXPECT_FALSE(matched) << name;
  }
  bool matched = false;
  call("skill_list", Json::object(), &matched)->wait();
  EXPECT_TRUE(matched);
}

TEST_F(DispatchTest, TableHasTheKindsAndPrefixesOfEveryCommand) {
  auto names = commands::command_registry().names();
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 51u);
  int sync = 0, job = 0, runtime = 0;
  for (const auto& name : names) {
    auto spec = commands::command_registry().find(name);
    switch (spec->kind) {
      case commands::CommandKind::Sync: ++sync; EXPECT_TRUE(spec->job_prefix.empty()) << name; break;
      case commands::CommandKind::Runtime: ++runtime; EXPECT_TRUE(spec->job_prefix.empty()) << name; break;
      case commands::CommandKind::Job:
        ++job;
        EXPECT_THAT(spec->job_prefix, MatchesRegex(".*(任务异常结束|任务失败): \\{\\}")) << name;
        break;
    }
  }
  EXPECT_EQ(sync, 14);
  EXPECT_EQ(job, 34);
  EXPECT_EQ(runtime, 3);
  EXPECT_EQ(commands::command_registry().find("update_check")->kind, commands::CommandKind::Runtime);
  EXPECT_EQ(commands::command_registry().find("update_install")->kind, commands::CommandKind::Runtime);
  // It waits for xdg-open's answer, which must not hold the windows.
  EXPECT_EQ(commands::command_registry().find("account_login")->kind, commands::CommandKind::Runtime);
}

// The pages send exactly these member names; a misspelt one, a swapped order
// or another command's prefix would only show up as a failing page call.
TEST_F(DispatchTest, EveryCommandHasItsKindArgumentsAndPrefix) {
  struct Row {
    const char* name;
    char kind;           // S, A or P
    const char* args;    // "name:type" in reading order
    const char* prefix;  // kind A only
  };
  const char* kb = "知识库后台任务异常结束: {}";
  const Row rows[] = {
      {"open_capability_manager", 'S', "tab:opt", ""},
      {"open_gateway_media", 'S', "", ""},
      {"open_tavo_zeda_x", 'S', "", ""},
      {"skill_pick_import_path", 'S', "", ""},
      {"ui_runtime_ready", 'S', "report:UiRuntimeReport", ""},
      {"capability_admin_ready", 'S', "report:CapabilityAdminReport", ""},
      {"update_check", 'P', "", ""},
      {"update_install", 'P', "", ""},
      {"mcp_list", 'S', "", ""},
      {"mcp_add", 'S', "input:McpServerInput", ""},
      {"mcp_update", 'S', "id:text input:McpServerInput", ""},
      {"mcp_remove", 'S', "id:text", ""},
      {"skill_list", 'A', "", "技能扫描任务失败: {}"},
      {"skill_read", 'A', "path:text", "技能读取任务失败: {}"},
      {"skill_save", 'A', "path:text content:text", "技能保存任务失败: {}"},
      {"skill_set_enabled", 'A', "path:text enabled:bool", "技能状态更新任务失败: {}"},
      {"skill_remove", 'A', "path:text", "技能删除任务失败: {}"},
      {"skill_import", 'A', "sourcePath:text", "技能导入任务失败: {}"},
      {"account_status", 'S', "", ""},
      {"account_login", 'P', "", ""},
      {"account_logout", 'S', "", ""},
      {"account_open_console", 'S', "", ""},
      {"gateway_status", 'S', "", ""},
      {"gateway_refresh_wallet", 'A', "", "Tavo Gateway 余额刷新任务异常结束: {}"},
      {"knowledge_library_list", 'A', "", kb},
      {"knowledge_library_create", 'A', "name:text description:text", kb},
      {"knowledge_library_delete", 'A', "libraryId:text", kb},
      {"knowledge_pick_files", 'A', "", kb},
      {"knowledge_source_list", 'A', "libraryId:text", kb},
      {"knowledge_import", 'A', "libraryId:text paths:texts", kb},
      {"knowledge_source_read", 'A', "sourceId:text", kb},
      {"knowledge_source_preview_path", 'A', "sourceId:text", kb},
      {"knowledge_source_reprocess", 'A', "sourceId:text ocrProvider:opt", kb},
      {"knowledge_source_remove", 'A', "sourceId:text", kb},
      {"knowledge_query", 'A', "libraryId:text query:text", kb},
      {"knowledge_vyra_spaces", 'A', "", "Vyra 知识库任务异常结束: {}"},
      {"knowledge_vyra_pages", 'A', "spaceId:text", "Vyra 页面列表任务异常结束: {}"},
      {"knowledge_vyra_page", 'A', "pageId:text", "Vyra 页面任务异常结束: {}"},
      {"knowledge_vyra_search", 'A', "query:text spaceId:opt", "Vyra 搜索任务异常结束: {}"},
      {"knowledge_card_list", 'A', "libraryId:text", kb},
      {"knowledge_card_generate", 'A', "sourceId:text", kb},
      {"knowledge_card_remove", 'A', "cardId:text", kb},
      {"knowledge_ai_status", 'A', "", "知识引擎检查任务异常结束: {}"},
      {"knowledge_ai_settings_save", 'A', "settings:KnowledgeAiSettings", kb},
      {"knowledge_ocr_install", 'A', "", "OCR 安装任务异常结束: {}"},
      {"gateway_media_catalog", 'A', "", kb},
      {"gateway_media_tasks", 'A', "", kb},
      {"gateway_media_generate", 'A', "modelId:text taskType:text prompt:text projectId:text", kb},
      {"gateway_media_query", 'A', "id:text", kb},
      {"gateway_media_pause", 'A', "id:text paused:bool", kb},
      {"gateway_media_save", 'A', "id:text index:u64", kb},
  };
  auto describe = [](const commands::ArgSpec& arg) -> std::string {
    switch (arg.type) {
      case commands::ArgType::Text: return arg.name + ":text";
      case commands::ArgType::OptionalText: return arg.name + ":opt";
      case commands::ArgType::Boolean: return arg.name + ":bool";
      case commands::ArgType::U64: return arg.name + ":u64";
      case commands::ArgType::Texts: return arg.name + ":texts";
      case commands::ArgType::Object: return arg.name + ":" + arg.record;
    }
    return arg.name + ":?";
  };
  ASSERT_EQ(std::size(rows), commands::command_registry().names().size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto spec = commands::command_registry().find(row.name);
    ASSERT_TRUE(spec);
    const char kind = spec->kind == commands::CommandKind::Sync ? 'S' : spec->kind == commands::CommandKind::Job ? 'A' : 'P';
    EXPECT_EQ(kind, row.kind);
    std::string args;
    for (const auto& arg : spec->args) args += (args.empty() ? "" : " ") + describe(arg);
    EXPECT_EQ(args, row.args);
    EXPECT_EQ(spec->job_prefix, row.prefix);
  }
}

TEST_F(DispatchTest, UnbuiltCommandsAnswerTheFixedErrorOfEveryKind) {
  for (const char* name : {"account_status", "gateway_status", "gateway_refresh_wallet", "update_check"}) {
    auto answer = call_and_wait(name, Json::object());
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->value, Json(commands::kNotAvailableText)) << name;
  }
}

TEST_F(DispatchTest, SynchronousCommandRunsOnTheCallingThreadAndAnswersBeforeReturning) {
  std::thread::id body_thread;
  commands::command_registry().set_body("mcp_remove", [&](platform::App&, const commands::CommandArgs& a) {
    body_thread = std::this_thread::get_id();
    return support::Result<Json>(Json::array({a.text("id")}));
  });
  auto resolver = call("mcp_remove", {{"id", "mcp-x"}});
  auto answer = resolver->peek();  // no waiting: answered inside the call
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, Json::array({"mcp-x"}));
  EXPECT_EQ(body_thread, std::this_thread::get_id());

  // A body without a value answers null, not an empty object; an error is passed on unchanged.
  commands::command_registry().set_body("mcp_list", reply_null);
  resolver = call("mcp_list", Json::object());
  EXPECT_EQ(resolver->peek()->value.dump(), "null");
  commands::command_registry().set_body("mcp_list", [](platform::App&, const commands::CommandArgs&) {
    return support::Result<Json>(support::fail("serverName \"a\" 已存在"));
  });
  auto failed = call("mcp_list", Json::object())->peek();
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value, Json("serverName \"a\" 已存在"));
}

TEST_F(DispatchTest, AsynchronousCallReturnsBeforeItsArgumentsAreRead) {
  Gate reading, release;
  commands::command_registry().set_record_parser("knowledge_ai_settings_save", "settings",
                                              [&](const Json&) -> support::Status {
                                                reading.open();
                                                release.wait();
                                                return {};
                                              });
  std::thread::id body_thread;
  commands::command_registry().set_body("knowledge_ai_settings_save", [&](platform::App&, const commands::CommandArgs& a) {
    body_thread = std::this_thread::get_id();
    return support::Result<Json>(a.object("settings"));
  });
  bool matched = false;
  auto resolver = call("knowledge_ai_settings_save", {{"settings", {{"provider", "local"}}}}, &matched);
  EXPECT_TRUE(matched);
  ASSERT_TRUE(reading.wait());
  EXPECT_FALSE(resolver->used());
  release.open();
  auto answer = resolver->wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, Json({{"provider", "local"}}));
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, JobOutcomesReachThePageWithThePrefixOnlyForAFault) {
  struct Case {
    std::string command;
    std::function<support::Result<Json>()> body;
    std::string expected;  // a regular expression over the rejected text
  };
  const std::vector<Case> cases = {
      {"skill_list", [] () -> support::Result<Json> { throw std::runtime_error("disk \"gone\"\n"); },
       "技能扫描任务失败: task [0-9]+ panicked with message \"disk \\\\\"gone\\\\\"\\\\n\""},
      {"gateway_media_save", [] () -> support::Result<Json> { throw 42; },
       "知识库后台任务异常结束: task [0-9]+ panicked"},
      {"knowledge_vyra_search", [] () -> support::Result<Json> { throw std::logic_error("x"); },
       "Vyra 搜索任务异常结束: task [0-9]+ panicked with message \"x\""},
      // The body's own error: unchanged, no prefix.
      {"knowledge_import", [] { return support::Result<Json>(support::fail("知识库正在处理其他任务，请完成后再试")); },
       "知识库正在处理其他任务，请完成后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto body = c.body;
    commands::command_registry().set_body(c.command, [body](platform::App&, const commands::CommandArgs&) { return body(); });
    Json args = {{"id", "t"}, {"index", 0}, {"query", "q"}, {"libraryId", "l"}, {"paths", Json::array()}};
    auto answer = call_and_wait(c.command, args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    ASSERT_TRUE(answer->value.is_string());
    EXPECT_THAT(answer->value.get<std::string>(), MatchesRegex(c.expected));
  }
}

TEST_F(DispatchTest, ArgumentErrorOfAnAsynchronousCommandStartsNoJob) {
  std::atomic<int> runs{0};
  commands::command_registry().set_body("skill_read", [&](platform::App&, const commands::CommandArgs&) {
    ++runs;
    return support::Result<Json>(nullptr);
  });
  auto answer = call_and_wait("skill_read", {{"path", nullptr}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, Json("invalid args `path` for command `skill_read`: invalid type: null, expected a string"));
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(DispatchTest, TwoCallsOfTheSameCommandRunTogether) {
  // Each body waits until both are inside: serialised calls would never meet.
  Rendezvous both(2);
  std::atomic<int> met{0};
  commands::command_registry().set_body("knowledge_import", [&](platform::App&, const commands::CommandArgs& a) {
    if (both.arrive_and_wait()) ++met;
    return support::Result<Json>(Json(a.text("libraryId")));
  });
  auto first = call("knowledge_import", {{"libraryId", "one"}, {"paths", Json::array()}});
  auto second = call("knowledge_import", {{"libraryId", "two"}, {"paths", Json::array()}});
  EXPECT_EQ(first->wait()->value, Json("one"));
  EXPECT_EQ(second->wait()->value, Json("two"));
  EXPECT_EQ(met.load(), 2);
}

TEST_F(DispatchTest, UpdateCommandsRunOnTheRuntimeWithoutAPrefix) {
  std::thread::id body_thread;
  commands::command_registry().set_body("update_check", [&](platform::App&, const commands::CommandArgs&) {
    body_thread = std::this_thread::get_id();
    return support::Result<Json>(nullptr);
  });
  auto answer = call_and_wait("update_check", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, Json(nullptr));
  EXPECT_NE(body_thread, std::this_thread::get_id());

  commands::command_registry().set_body("update_install", [](platform::App&, const commands::CommandArgs&) {
    return support::Result<Json>(support::fail("下载更新失败: timeout"));
  });
  EXPECT_EQ(call_and_wait("update_install", Json::object())->value, Json("下载更新失败: timeout"));

  // A fault still answers, so the page is not left waiting.
  commands::command_registry().set_body("update_install", [](platform::App&, const commands::CommandArgs&) -> support::Result<Json> {
    throw std::runtime_error("bad");
  });
  auto faulted = call_and_wait("update_install", Json::object());
  ASSERT_TRUE(faulted);
  EXPECT_THAT(faulted->value.get<std::string>(), MatchesRegex("task [0-9]+ panicked with message \"bad\""));
}

}  // namespace
