/*
 * Tests the skill editing commands (save, switch on and off, remove, read) against the global
 * skills folder of SkillFixture. Each test lays out files with write, calls one command with a
 * path string, and then checks both the reply (the catalogue JSON, a read document or an error
 * text) and what the folders hold afterwards. Error texts are compared whole, with paths given in
 * their canonical form through canon, so a change in any message wording or path form breaks them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "skill_config/skill_commands.h"
#include "skill_fixture.h"

namespace {

using namespace skill_testing;

class SkillEditTest : public SkillFixture {
 protected:
  // The global folder exists before each test, so links can be made directly in it (as in the
  // symlinked-skill tests) and names_in can list it even when nothing else was written there.
  void SetUp() override { fs::create_directories(global); }

  // Sorted so that comparisons against vector literals do not depend on directory order; hidden
  // and temporary names are included, so any leftover temporary file shows up as an extra entry.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Content is stored byte for byte, leading spaces before the front matter included. The reply is
// the whole catalogue, here one entry; only SKILL.md remains, so no temporary file is left; and
// the saved file has no group or other write bit (mask 0022).
TEST_F(SkillEditTest, SaveReplacesTheFileAndAnswersTheCatalogue) {
  write(global / "pdf" / "SKILL.md", "old");
  auto reply = skill_config::skill_save(app, (global / "pdf" / "SKILL.md").string(), "  ---\nname: New\n---\n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(read(global / "pdf" / "SKILL.md"), "  ---\nname: New\n---\n");
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["path"], (global / "pdf" / "SKILL.md").string());
  EXPECT_EQ(names_in(global / "pdf"), std::vector<std::string>{"SKILL.md"});
  struct stat st {};
  ASSERT_EQ(::stat((global / "pdf" / "SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// Whitespace-only content is refused even for a path outside every skill root (tmp/outside.txt),
// which shows the content check runs before the path check; nothing is created.
TEST_F(SkillEditTest, SaveRefusesBlankContentBeforeTheGuard) {
  for (auto path : {global / "x.md", tmp / "outside.txt"}) {
    auto reply = skill_config::skill_save(app, path.string(), " \n\t\r\n\xe3\x80\x80");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "SKILL.md 内容不能为空");
  }
  EXPECT_FALSE(fs::exists(global / "x.md"));
}

// A new file can be saved where none existed, and saving a .disabled file keeps that name, so the
// skill stays off and no SKILL.md appears.
TEST_F(SkillEditTest, SaveCreatesANewFileAndKeepsASwitchedOffSkillOff) {
  auto created = skill_config::skill_save(app, (global / "new.md").string(), "hello");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(read(global / "new.md"), "hello");

  write(global / "off" / "SKILL.md.disabled", "old");
  auto saved = skill_config::skill_save(app, (global / "off" / "SKILL.md.disabled").string(), "new");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(names_in(global / "off"), std::vector<std::string>{"SKILL.md.disabled"});
  EXPECT_EQ(read(global / "off" / "SKILL.md.disabled"), "new");
}

// A symlink sits at the save's temporary name and points at a file outside. The save must not
// write through it: the target keeps its text, SKILL.md gets the new text, and the link itself is
// gone afterwards.
TEST_F(SkillEditTest, SaveNeverWritesThroughALinkPlantedAsTheTemporaryFile) {
  write(tmp / "victim.txt", "precious");
  write(global / "s" / "SKILL.md", "old");
  fs::create_symlink(tmp / "victim.txt", global / "s" / "SKILL.tavo-zeda.tmp");
  auto saved = skill_config::skill_save(app, (global / "s" / "SKILL.md").string(), "new");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read(tmp / "victim.txt"), "precious");
  EXPECT_EQ(read(global / "s" / "SKILL.md"), "new");
  EXPECT_EQ(names_in(global / "s"), std::vector<std::string>{"SKILL.md"});
}

// The link is replaced by a regular file holding the new text, and the file it pointed to keeps
// its old content.
TEST_F(SkillEditTest, SaveReplacesASymlinkedSkillFileByARegularFile) {
  write(tmp / "target.md", "target");
  fs::create_symlink(tmp / "target.md", global / "link.md");
  ASSERT_TRUE(skill_config::skill_save(app, (global / "link.md").string(), "mine"));
  EXPECT_FALSE(fs::is_symlink(global / "link.md"));
  EXPECT_EQ(read(global / "link.md"), "mine");
  EXPECT_EQ(read(tmp / "target.md"), "target");
}

// A folder holding an entry at the temporary name makes the temporary write fail. The error begins
// with the canonical temporary path, and the skill file keeps its old text.
TEST_F(SkillEditTest, SaveFailureNamesTheTemporaryFile) {
  write(global / "s" / "SKILL.md", "old");
  fs::create_directories(global / "s" / "SKILL.tavo-zeda.tmp" / "busy");
  auto saved = skill_config::skill_save(app, (global / "s" / "SKILL.md").string(), "new");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写入临时文件 " + (canon(global) / "s" / "SKILL.tavo-zeda.tmp").string() +
                                        " 失败: "))
      << saved.error();
  EXPECT_EQ(read(global / "s" / "SKILL.md"), "old");
}

TEST_F(SkillEditTest, SwitchOnAndOffRenamesTheFile) {
  write(global / "x.md", "x");
  write(global / "f" / "SKILL.md", "f");
  auto off = skill_config::skill_set_enabled(app, (global / "x.md").string(), false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(fs::exists(global / "x.md.disabled"));
  EXPECT_FALSE(fs::exists(global / "x.md"));
  ASSERT_TRUE(skill_config::skill_set_enabled(app, (global / "f" / "SKILL.md").string(), false));
  EXPECT_EQ(names_in(global / "f"), std::vector<std::string>{"SKILL.md.disabled"});
  auto on = skill_config::skill_set_enabled(app, (global / "f" / "SKILL.md.disabled").string(), true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(names_in(global / "f"), std::vector<std::string>{"SKILL.md"});
  bool f_enabled = false;
  for (const auto& e : *on)
    if (e["path"] == (global / "f" / "SKILL.md").string()) f_enabled = e["enabled"];
  EXPECT_TRUE(f_enabled);
}

// Each refusal leaves every file as it was: asking for the state a skill already has, renaming
// onto a name that already exists (both the folder pair and the file pair), and a missing file,
// which reports the operating system's error text.
TEST_F(SkillEditTest, SwitchRefusals) {
  write(global / "x.md", "on");
  write(global / "y.md.disabled", "off");
  write(global / "both" / "SKILL.md", "on");
  write(global / "both" / "SKILL.md.disabled", "off");
  write(global / "pair.md", "on");
  write(global / "pair.md.disabled", "off");
  struct Case {
    fs::path path;
    bool enabled;
    std::string error;
  } cases[] = {
      {global / "x.md", true, "技能已经启用"},
      {global / "y.md.disabled", false, "技能已经停用"},
      {global / "both" / "SKILL.md", false, "更新技能状态失败: SKILL.md.disabled 已存在"},
      {global / "both" / "SKILL.md.disabled", true, "更新技能状态失败: SKILL.md 已存在"},
      {global / "pair.md.disabled", true, "更新技能状态失败: pair.md 已存在"},
      {global / "gone.md", false, "更新技能状态失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto reply = skill_config::skill_set_enabled(app, c.path.string(), c.enabled);
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), c.error) << c.path;
  }
  EXPECT_EQ(read(global / "both" / "SKILL.md"), "on");
  EXPECT_EQ(read(global / "both" / "SKILL.md.disabled"), "off");
  EXPECT_EQ(read(global / "pair.md"), "on");
  EXPECT_EQ(read(global / "pair.md.disabled"), "off");
  EXPECT_EQ(read(global / "x.md"), "on");
}

// Naming a folder skill's SKILL.md.disabled removes the whole folder with its subfolders, yet the
// symlink inside goes without its target. A file skill removes just that file, and a second
// removal fails with the canonical path.
TEST_F(SkillEditTest, RemoveDeletesTheFolderSkillOrTheFileAlone) {
  write(global / "my-skill" / "SKILL.md.disabled", "s");
  write(global / "my-skill" / "sub" / "data.txt", "d");
  write(tmp / "kept.txt", "kept");
  fs::create_symlink(tmp / "kept.txt", global / "my-skill" / "link.txt");
  write(global / "notes.md", "n");
  write(global / "other.md", "o");

  auto removed = skill_config::skill_remove(app, (global / "my-skill" / "SKILL.md.disabled").string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(global / "my-skill"));
  EXPECT_EQ(read(tmp / "kept.txt"), "kept");

  ASSERT_TRUE(skill_config::skill_remove(app, (global / "notes.md").string()));
  EXPECT_EQ(names_in(global), std::vector<std::string>{"other.md"});

  auto gone = skill_config::skill_remove(app, (global / "notes.md").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "删除技能 " + (canon(global) / "notes.md").string() + " 失败: No such file or directory (os error 2)");
}

// A SKILL.md lying directly in the global root removes only that file, never the root or its other
// skills. With proj set as the workspace, removing proj/SKILL.md likewise keeps the workspace and
// its .zel/skills.
TEST_F(SkillEditTest, RemovingASkillFileLyingInARootKeepsTheRoot) {
  write(global / "SKILL.md", "root file");
  write(global / "other" / "SKILL.md", "o");
  // A workspace root inside a folder that a SKILL.md would name as its own.
  write(global / "proj" / "SKILL.md", "p");
  write(global / "proj" / ".zel" / "skills" / "w.md", "w");
  ScopedEnv nested("TAVO_ZEDA_WORKSPACE", (global / "proj").string());

  auto reply = skill_config::skill_remove(app, (global / "SKILL.md").string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(fs::exists(global / "SKILL.md"));
  EXPECT_TRUE(fs::exists(global / "other" / "SKILL.md"));

  ASSERT_TRUE(skill_config::skill_remove(app, (global / "proj" / "SKILL.md").string()));
  EXPECT_FALSE(fs::exists(global / "proj" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(global / "proj" / ".zel" / "skills" / "w.md"));
}

// A folder is removed only when it really holds a skill file. The .git and notes folders have
// none, and odd/SKILL.md is itself a folder, so these are refused; t/SKILL.md is named as on while
// only SKILL.md.disabled exists, and t still goes.
TEST_F(SkillEditTest, RemoveDeletesOnlyFoldersThatHoldASkillFile) {
  struct Case {
    const char* name;
    const char* existing;  // a file made below the root
    const char* removed;   // the path handed to the command
    bool folder_left;
  } cases[] = {
      {".git folder", ".git/config", ".git/SKILL.md", true},
      {"folder of notes", "notes/readme.txt", "notes/SKILL.md.disabled", true},
      {"SKILL.md that is a folder", "odd/SKILL.md/inner.txt", "odd/SKILL.md", true},
      {"folder skill", "s/SKILL.md", "s/SKILL.md", false},
      {"switched-off skill named as on", "t/SKILL.md.disabled", "t/SKILL.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(global / c.existing, "x");
    auto folder = global / fs::path(c.removed).parent_path();
    auto reply = skill_config::skill_remove(app, (global / c.removed).string());
    EXPECT_EQ(fs::exists(folder), c.folder_left);
    EXPECT_EQ(fs::exists(global / c.existing), c.folder_left);
    // folder_left ties three results together: the folder and its file survive exactly when the
    // command answers with an error, so a refusal is never a silent success.
    EXPECT_EQ(!reply, c.folder_left) << (reply ? "" : reply.error());
  }
}

// std::string with an explicit length keeps the NUL and what follows; for example ("\0.md", 4) is
// a NUL plus ".md". The text before each NUL names the existing global/x or global/dir, so a
// command cutting the path at the NUL would act on them. Every command must instead give the path
// error and leave global untouched.
TEST_F(SkillEditTest, PathsWithANulAreRefusedByEveryCommand) {
  using Command = std::function<support::Result<support::Json>(const std::string&)>;
  struct Case {
    const char* name;
    Command run;
    std::string path;
  } cases[] = {
      {"remove, file", [&](const std::string& p) { return skill_config::skill_remove(app, p); },
       (global / "x").string() + std::string("\0.md", 4)},
      {"remove, folder", [&](const std::string& p) { return skill_config::skill_remove(app, p); },
       (global / "dir").string() + std::string("\0x/SKILL.md", 11)},
      {"read", [&](const std::string& p) { return skill_config::skill_read(app, p); },
       (global / "x").string() + std::string("\0.md", 4)},
      {"save", [&](const std::string& p) { return skill_config::skill_save(app, p, "new"); },
       (global / "x").string() + std::string("\0.md", 4)},
      {"switch on", [&](const std::string& p) { return skill_config::skill_set_enabled(app, p, true); },
       (global / "x").string() + std::string("\0.md.disabled", 13)},
      {"switch off", [&](const std::string& p) { return skill_config::skill_set_enabled(app, p, false); },
       (global / "dir").string() + std::string("\0/SKILL.md", 10)},
  };
  write(global / "x", "precious");
  write(global / "dir" / "SKILL.md", "skill");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.run(c.path);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "无效的技能路径");
    EXPECT_EQ(names_in(global), (std::vector<std::string>{"dir", "x"}));
    EXPECT_EQ(read(global / "x"), "precious");
    EXPECT_EQ(names_in(global / "dir"), std::vector<std::string>{"SKILL.md"});
  }
}

// Removing a file skill that is a symlink deletes the link itself and leaves its target's text as
// it was.
TEST_F(SkillEditTest, RemoveOfASymlinkedFileSkillDeletesTheLinkOnly) {
  write(tmp / "target.md", "t");
  fs::create_symlink(tmp / "target.md", global / "l.md");
  ASSERT_TRUE(skill_config::skill_remove(app, (global / "l.md").string()));
  EXPECT_FALSE(fs::is_symlink(global / "l.md"));
  EXPECT_EQ(read(tmp / "target.md"), "t");
}

// The reply holds the catalogue entry and the raw content. The name comes from the front matter
// and the description from the body "body". Comparing dumped JSON checks every key and value, so
// any added or changed field breaks the test.
TEST_F(SkillEditTest, ReadAnswersEntryAndContent) {
  write(global / "r" / "SKILL.md", "---\nname: Reader\n---\nbody");
  auto doc = skill_config::skill_read(app, (global / "r" / "SKILL.md").string());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(support::dump_json(*doc),
            support::dump_json(support::Json{
                {"skill",
                 {{"id", (global / "r" / "SKILL.md").string()},
                  {"name", "Reader"},
                  {"description", "body"},
                  {"source", "installed"},
                  {"scope", "全局"},
                  {"enabled", true},
                  {"editable", true},
                  {"path", (global / "r" / "SKILL.md").string()}}},
                {"content", "---\nname: Reader\n---\nbody"}}));
}

// When SKILL.md and SKILL.md.disabled share a folder, the disabled one is not found. A missing
// file reports the canonical path and the system error. A workspace skill whose content is not
// valid UTF-8 does not stop a healthy global skill from opening, but reading it fails with the
// UTF-8 error.
TEST_F(SkillEditTest, ReadFailures) {
  write(global / "both" / "SKILL.md", "on");
  write(global / "both" / "SKILL.md.disabled", "off");
  auto hidden = skill_config::skill_read(app, (global / "both" / "SKILL.md.disabled").string());
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "未找到技能");

  auto missing = skill_config::skill_read(app, (global / "none.md").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "读取 " + (canon(global) / "none.md").string() + " 失败: No such file or directory (os error 2)");

  // A broken skill elsewhere does not keep a healthy one from opening.
  write(ws / ".zel" / "skills" / "bad.md", "\xff");
  auto healthy = skill_config::skill_read(app, (global / "both" / "SKILL.md").string());
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ((*healthy)["content"], "on");
  auto broken = skill_config::skill_read(app, (ws / ".zel" / "skills" / "bad.md").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "读取 " + (canon(ws / ".zel" / "skills") / "bad.md").string() +
                                " 失败: stream did not contain valid UTF-8");
}

// The limit is 1 MiB inclusive: 1,048,577 bytes are refused and the old text stays, while exactly
// 1,048,576 bytes are saved and read back at full length.
TEST_F(SkillEditTest, ContentTheEditorCouldNotOpenAgainIsNotSaved) {
  write(global / "s.md", "old");
  auto refused = skill_config::skill_save(app, (global / "s.md").string(), std::string(1'048'577, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SKILL.md 内容不能超过 1 MiB");
  EXPECT_EQ(read(global / "s.md"), "old");
  auto saved = skill_config::skill_save(app, (global / "s.md").string(), std::string(1'048'576, 'x'));
  ASSERT_TRUE(saved) << saved.error();
  auto reopened = skill_config::skill_read(app, (global / "s.md").string());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)["content"].get<std::string>().size(), 1'048'576u);
}

// With ZEL_HOME reached through a directory link, or given relative to the working directory, a
// path under it is accepted. The entry's path echoes the path as given, neither resolved through
// the link nor made absolute.
TEST_F(SkillEditTest, ReadWorksThroughALinkedOrRelativeHarnessHome) {
  write(global / "r" / "SKILL.md", "text");
  fs::create_directory_symlink(home, tmp / "home-link");
  {
    ScopedEnv linked("ZEL_HOME", (tmp / "home-link").string());
    auto doc = skill_config::skill_read(app, (tmp / "home-link" / "skills" / "r" / "SKILL.md").string());
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["skill"]["path"], (tmp / "home-link" / "skills" / "r" / "SKILL.md").string());
    EXPECT_EQ((*doc)["content"], "text");
  }
  {
    ScopedCwd cwd(tmp.path());
    ScopedEnv relative("ZEL_HOME", "home");
    auto doc = skill_config::skill_read(app, "home/skills/r/SKILL.md");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["skill"]["path"], "home/skills/r/SKILL.md");
  }
}

}  // namespace
