// The knowledge center's library and source commands as the harness page
// calls them: a library is made, files are picked with the chooser and
// imported, and a source's text is read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "tavo_app_session.h"

namespace {

using support::Json;

TEST(KnowledgeE2E, CreateLibraryPickImportAndRead) {
  if (auto why = e2e::missing_tools(); !why.empty()) GTEST_SKIP() << why;
  e2e::TavoHome home;
  auto notes = home.root() / "user" / "读书笔记.md";
  e2e::write_text(notes, "# 第一章\n知识库从这里开始。\n");
  auto folder = home.root() / "user" / "folder";
  std::filesystem::create_directories(folder);
  home.put_tool("zenity", "#!/bin/sh\nprintf '%s\\n%s\\n' '" + notes.string() + "' '" + folder.string() + "'\n");

  auto started = e2e::Session::start(home.options());
  ASSERT_TRUE(started) << started.error();
  auto& s = **started;
  auto harness = e2e::wait_for_harness_page(s);
  ASSERT_TRUE(harness) << harness.error();

  auto call = [&](const std::string& command, const Json& args) {
    auto reply = e2e::invoke_from_page(s, command, args);
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? *reply : Json();
  };

  auto created = call("knowledge_library_create", {{"name", "读书"}, {"description", ""}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  ASSERT_EQ(created["value"].size(), 1u);
  std::string library = created["value"][0]["id"];
  EXPECT_EQ(created["value"][0]["name"], "读书");
  EXPECT_EQ(created["value"][0]["sourceCount"], 0);

  auto picked = call("knowledge_pick_files", Json::object());
  ASSERT_EQ(picked, (Json{{"value", {notes.string(), folder.string()}}}));

  auto imported = call("knowledge_import", {{"libraryId", library}, {"paths", picked["value"]}});
  ASSERT_TRUE(imported.contains("value")) << imported.dump();
  ASSERT_EQ(imported["value"]["sources"].size(), 1u);
  EXPECT_EQ(imported["value"]["warnings"], (Json{"已跳过非文件项目: " + folder.string()}));
  const auto& source = imported["value"]["sources"][0];
  EXPECT_EQ(source["name"], "读书笔记.md");
  EXPECT_EQ(source["status"], "ready");

  auto text = call("knowledge_source_read", {{"sourceId", source["id"]}});
  EXPECT_EQ(text, (Json{{"value", "# 第一章\n知识库从这里开始。\n"}}));
  // The store is the app's own, under its data folder.
  EXPECT_TRUE(std::filesystem::exists(home.data() / "com.tavowork.mac" / "knowledge" / "catalog.json"));

  auto missing = call("knowledge_source_read", {{"sourceId", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(missing, (Json{{"error", "知识来源不存在"}}));
}

}  // namespace
