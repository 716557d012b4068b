#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_registry.h"
#include "knowledge/file_chooser.h"
#include "knowledge/knowledge_app_fixture.h"
#include "knowledge/knowledge_commands.h"
#include "support/env_var_guard.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

// A zenity stand-in first on PATH running `body`; it records its arguments.
class ChooserTest : public ::testing::Test {
 protected:
  void stub(const std::string& body) {
    auto script = dir_ / "zenity";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "args").string() << "\"\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string args() {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir_;
  testing_support::EnvVarGuard path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

TEST_F(ChooserTest, AnswersPathsOrCancelOrTheTwoErrors) {
  struct Case {
    std::string body;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"printf '/tmp/a b.txt\\n\\n  /tmp/报告.pdf  \\n'", {"/tmp/a b.txt", "/tmp/报告.pdf"}, ""},
      {"exit 0", {}, ""},
      {"echo 'Gtk-WARNING: no theme' >&2; exit 1", {}, ""},
      {"echo 'User Cancelled' >&2; exit 2", {}, ""},
      {"echo 'execution error: -128' >&2; exit 3", {}, ""},
      {"echo ' cannot open display: :99 ' >&2; exit 1", {}, "选择文件失败: cannot open display: :99"},
      {"echo boom >&2; exit 5", {}, "选择文件失败: boom"},
  };
  for (const auto& c : cases) {
    stub(c.body);
    auto picked = pick_source_files();
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << c.body << ": " << picked.error();
      EXPECT_EQ(*picked, c.paths) << c.body;
    } else {
      EXPECT_EQ(picked ? "" : picked.error(), c.error) << c.body;
    }
  }
  EXPECT_NE(args().find("--multiple"), std::string::npos);
  EXPECT_NE(args().find("选择要加入 Tavo Rizo 的知识来源"), std::string::npos);
}

TEST_F(ChooserTest, MissingChooserCannotBeOpened) {
  testing_support::EnvVarGuard empty_path("PATH", dir_.path().string());
  EXPECT_EQ(pick_source_files().error(), "打开文件选择器失败: No such file or directory (os error 2)");
}

class CommandBodiesTest : public KnowledgeAppTest {
 protected:
  CommandBodiesTest() { register_knowledge_commands(commands::command_registry()); }
  ~CommandBodiesTest() override { commands::command_registry().reset(); }

  support::Result<support::Json> call(const std::string& name, std::vector<std::pair<std::string, commands::CommandArgs::Value>> values) {
    commands::CommandArgs args;
    for (auto& [k, v] : values) args.set(k, std::move(v));
    auto spec = commands::command_registry().find(name);
    EXPECT_TRUE(spec) << name;
    return spec->body(app_, args);
  }
};

TEST_F(CommandBodiesTest, RepliesAreTheRecordsAsJson) {
  auto libraries = call("knowledge_library_create", {{"name", std::string("库")}, {"description", std::string(" 说明 ")}});
  ASSERT_TRUE(libraries) << libraries.error();
  ASSERT_EQ(libraries->size(), 1u);
  std::string library = (*libraries)[0]["id"];
  EXPECT_EQ((*libraries)[0]["description"], "说明");

  auto imported = call("knowledge_import", {{"libraryId", library},
                                            {"paths", std::vector<std::string>{user_file("a.md", "正文"), "/nope"}}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->dump().substr(0, 12), R"({"sources":[)");
  EXPECT_EQ((*imported)["warnings"].size(), 1u);
  const auto& source = (*imported)["sources"][0];
  EXPECT_EQ(source.size(), 17u);
  EXPECT_TRUE(source["pageCount"].is_null());

  auto text = call("knowledge_source_read", {{"sourceId", source["id"].get<std::string>()}});
  EXPECT_EQ(text.value(), support::Json("正文"));
  auto reprocessed = call("knowledge_source_reprocess",
                          {{"sourceId", source["id"].get<std::string>()}, {"ocrProvider", std::optional<std::string>()}});
  ASSERT_TRUE(reprocessed) << reprocessed.error();
  EXPECT_EQ((*reprocessed)[0]["status"], "ready");
  EXPECT_EQ(call("knowledge_source_preview_path", {{"sourceId", source["id"].get<std::string>()}}).error(),
            "当前仅支持 PDF 原文预览");
  EXPECT_EQ(call("knowledge_source_list", {{"libraryId", library}})->size(), 1u);
  EXPECT_EQ(call("knowledge_source_remove", {{"sourceId", source["id"].get<std::string>()}})->size(), 0u);
  EXPECT_EQ(call("knowledge_library_list", {})->size(), 1u);
  EXPECT_EQ(call("knowledge_library_delete", {{"libraryId", library}})->dump(), "[]");
}

}  // namespace
}  // namespace knowledge
