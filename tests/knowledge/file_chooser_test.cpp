/*
 * Tests pick_source_files, which starts a program named zenity found on PATH, and also the command
 * bodies that register_knowledge_commands adds. ChooserTest writes an executable script named
 * zenity into a temporary directory placed first on PATH. The script saves its arguments to a file
 * and replays a scripted answer using the separator it was passed. This lets tests check how
 * output, exit codes and stderr become paths, a cancel or an error. CommandBodiesTest registers
 * the commands on the shared registry when built and resets it when destroyed, and it runs command
 * bodies against the fixture's app.
 */
#include <sys/stat.h>

#include <algorithm>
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

// A zenity stand-in first on PATH running `body`; it records its arguments
// and puts the value of its --separator in $sep.
class ChooserTest : public ::testing::Test {
 protected:
  // The script writes each argument on its own line to dir_/args. It then scans for --separator
  // and keeps the next argument in sep. body runs last so that it can use $sep. Each call
  // overwrites the previous script.
  void stub(const std::string& body) {
    auto script = dir_ / "zenity";
    std::ofstream(script, std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "args").string() << "\"\n"
        << "sep=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --separator ] && sep=$2; shift; done\n"
        << body << "\n";
    // owner_all includes the execute bit, which PATH lookup needs.
    fs::permissions(script, fs::perms::owner_all);
  }
  // A stand-in that answers as zenity does: the names joined by the
  // separator it was given, then a line end.
  void stub_choosing(const std::vector<std::string>& names) {
    std::string body = "printf '%s'";
    // For {"/a", "/b"} the body becomes printf '%s' '/a' "$sep" '/b'. printf reuses its format for
    // each argument, printing them back to back, and the echo added below supplies the final line
    // feed.
    for (size_t i = 0; i < names.size(); ++i) body += (i ? " \"$sep\" '" : " '") + names[i] + "'";
    stub(body + "\necho");
  }
  // Gives the arguments of the most recent run, one per line.
  std::string args() {
    std::ifstream in(dir_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir_;
  // The temporary directory comes first, so the zenity found is the script written by stub.
  testing_support::EnvVarGuard path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

TEST_F(ChooserTest, AnswersPathsOrCancelOrTheTwoErrors) {
  const std::string unavailable =
      "选择文件失败: 文件选择器没有给出所选文件的路径（文件名不是 UTF-8 编码时会这样），请重命名该文件后再选";
  // An empty error means the call must succeed with exactly these paths. Empty output, a Gtk
  // warning with exit 1, and the cancel messages with exits 2 and 3 are all expected to read as an
  // empty list. Other stderr text becomes the error, trimmed.
  struct Case {
    std::string body;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"printf '%s%s%s\\n' '/tmp/a b.txt' \"$sep\" '/tmp/报告.pdf'", {"/tmp/a b.txt", "/tmp/报告.pdf"}, ""},
      {"exit 0", {}, ""},
      {"echo", {}, ""},
      {"echo 'Gtk-WARNING: no theme' >&2; exit 1", {}, ""},
      {"echo 'User Cancelled' >&2; exit 2", {}, ""},
      {"echo 'execution error: -128' >&2; exit 3", {}, ""},
      {"echo ' cannot open display: :99 ' >&2; exit 1", {}, "选择文件失败: cannot open display: :99"},
      {"echo boom >&2; exit 5", {}, "选择文件失败: boom"},
      // What the chooser prints for a name it cannot convert to UTF-8.
      {"printf '/tmp/a%s(null)\\n' \"$sep\"", {}, unavailable},
  };
  for (const auto& c : cases) {
    stub(c.body);
    auto picked = pick_source_files();
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << c.body << ": " << picked.error();
      EXPECT_EQ(*picked, c.paths) << c.body;
    } else {
      // If a success comes back where an error was expected, the empty string makes the comparison
      // fail instead of calling error() on a value.
      EXPECT_EQ(picked ? "" : picked.error(), c.error) << c.body;
    }
  }
  EXPECT_NE(args().find("--multiple"), std::string::npos);
  // After --separator the chooser is expected to pass /./. The dots case in the next test checks
  // names with dots beside slashes.
  EXPECT_NE(args().find("--separator\n/./\n"), std::string::npos);
  EXPECT_NE(args().find("选择要加入 Tavo Rizo 的知识来源"), std::string::npos);
}

TEST_F(ChooserTest, NamesComeBackExactly) {
  // Names must come back byte for byte, including line feeds, edge spaces and dots. A name holding
  // a non-UTF-8 byte is expected back as a file URI, with 0xE9, the space and '%' encoded as %E9,
  // %20 and %25.
  struct Case {
    const char* name;
    std::vector<std::string> chosen;
    std::vector<std::string> answer;
  } cases[] = {
      {"line feed inside a name", {"/u/report\nfinal.txt", "/u/b"}, {"/u/report\nfinal.txt", "/u/b"}},
      {"spaces around a name", {"/u/notes.txt ", "/u/ x"}, {"/u/notes.txt ", "/u/ x"}},
      {"a name ending in a line feed", {"/u/a\n"}, {"/u/a\n"}},
      {"dots that are parts of names", {"/u/a.", "/u/.b/..c"}, {"/u/a.", "/u/.b/..c"}},
      {"Latin-1 bytes", {"/u/caf\xe9 100%.txt", "/u/ok"}, {"file:///u/caf%E9%20100%25.txt", "/u/ok"}},
  };
  for (const auto& c : cases) {
    stub_choosing(c.chosen);
    auto picked = pick_source_files();
    ASSERT_TRUE(picked) << c.name << ": " << picked.error();
    EXPECT_EQ(*picked, c.answer) << c.name;
  }
}

TEST_F(ChooserTest, MissingChooserCannotBeOpened) {
  testing_support::EnvVarGuard empty_path("PATH", dir_.path().string());
  // PATH holds only the temporary directory, and stub was never called there, so starting the
  // chooser fails with the OS not-found error.
  EXPECT_EQ(pick_source_files().error(), "打开文件选择器失败: No such file or directory (os error 2)");
}

class CommandBodiesTest : public KnowledgeAppTest {
 protected:
  // Registering here and resetting in the destructor keeps the shared registry from carrying
  // commands between tests.
  CommandBodiesTest() { register_knowledge_commands(commands::command_registry()); }
  ~CommandBodiesTest() override { commands::command_registry().reset(); }

  // Builds CommandArgs from name/value pairs and runs the registered body against app_.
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
  // The description is expected back trimmed of its surrounding spaces.
  EXPECT_EQ((*libraries)[0]["description"], "说明");

  // One real file and one missing path give one source plus one warning.
  auto imported = call("knowledge_import", {{"libraryId", library},
                                            {"paths", std::vector<std::string>{user_file("a.md", "正文"), "/nope"}}});
  ASSERT_TRUE(imported) << imported.error();
  // The key order is checked on the serialized text: sources must come first.
  EXPECT_EQ(imported->dump().substr(0, 12), R"({"sources":[)");
  EXPECT_EQ((*imported)["warnings"].size(), 1u);
  const auto& source = (*imported)["sources"][0];
  EXPECT_EQ(source.size(), 17u);
  // A Markdown import has no page count, so the field is null rather than absent.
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
  // Removing the only source leaves the library's source list empty. Deleting the only library
  // replies with an empty array.
  EXPECT_EQ(call("knowledge_source_remove", {{"sourceId", source["id"].get<std::string>()}})->size(), 0u);
  EXPECT_EQ(call("knowledge_library_list", {})->size(), 1u);
  EXPECT_EQ(call("knowledge_library_delete", {{"libraryId", library}})->dump(), "[]");
}

TEST_F(CommandBodiesTest, ChosenNamesAreImportedExactlyNotTheirLookAlikes) {
  const std::string library = new_library();
  // These decoys have the chosen names cut at the line feed or without the trailing space.
  // Importing a cut or trimmed name would copy decoy contents, and the sorted copies below would
  // not match.
  user_file("report", "decoy one");
  user_file("notes.txt", "decoy two");
  const std::vector<std::string> chosen = {user_file("report\nfinal.txt", "final report"),
                                           user_file("notes.txt ", "real notes"),
                                           user_file("caf\xe9.txt", "latin name")};
  // A zenity that prints what it was asked to choose, joined as asked.
  testing_support::TempDir bin;
  // This script ignores what it is asked and prints the three chosen paths joined by the given
  // separator.
  std::string script = "#!/bin/sh\nsep=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --separator ] && sep=$2; shift; done\n"
                       "printf '%s'";
  for (size_t i = 0; i < chosen.size(); ++i) script += (i ? " \"$sep\" '" : " '") + chosen[i] + "'";
  std::ofstream(bin / "zenity", std::ios::binary) << script << "\necho\n";
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  testing_support::EnvVarGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");

  auto picked = call("knowledge_pick_files", {});
  ASSERT_TRUE(picked) << picked.error();
  // What the page gets and sends back is JSON text.
  auto paths = support::Json::parse(picked->dump()).get<std::vector<std::string>>();
  ASSERT_EQ(paths.size(), 3u);
  auto imported = call("knowledge_import", {{"libraryId", library}, {"paths", paths}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["warnings"], support::Json::array());
  std::vector<std::string> copies;
  for (const auto& source : (*imported)["sources"])
    copies.push_back(support::read_file(root() / source["storageRelPath"].get<std::string>()).value_or("<none>"));
  // Sorting makes the comparison independent of the order in which sources come back.
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"final report", "latin name", "real notes"}));
  // The record keeps its text forms: the name that is not UTF-8 is replaced.
  auto latin = std::find_if((*imported)["sources"].begin(), (*imported)["sources"].end(),
                            [](const auto& s) { return s["name"] == "未命名材料"; });
  ASSERT_NE(latin, (*imported)["sources"].end());
  // The stored sourcePath is the canonical path made valid UTF-8 by utf8_lossy.
  EXPECT_EQ((*latin)["sourcePath"], support::utf8_lossy(fs::canonical(chosen[2]).native()));
}

}  // namespace
}  // namespace knowledge
