/*
 * Runs skill_import end to end against the fixture's temporary home and workspace. A source is
 * either a folder holding SKILL.md or a lowercase ".md" file, and is copied into the global skills
 * folder. The tests check what is refused, what is left on disk after each failure, and which
 * telemetry events fire. SkillImportTest installs a telemetry observer in SetUp and clears it in
 * TearDown, so each test can assert exactly one "skill_imported" on success and none on failure.
 * The later tests call copy_skill_folder, path_exists and copy_file directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "telemetry/telemetry.h"
#include "skill_config/skill_commands.h"
#include "skill_config/skill_files.h"
#include "skill_fixture.h"

namespace {

using namespace skill_testing;

class SkillImportTest : public SkillFixture {
 protected:
  void SetUp() override {
    // The observer may run on another thread, so events are appended under the mutex. " +props"
    // marks events that carried properties, so an expected plain "skill_imported" also asserts
    // there were none.
    telemetry::set_telemetry_observer([this](std::string_view name, const telemetry::TelemetryProperties& props) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(name) + (props.empty() ? "" : " +props"));
    });
  }
  // Clears the observer so that no event reaches a fixture that has already been destroyed.
  void TearDown() override { telemetry::set_telemetry_observer(nullptr); }

  // Returns a copy taken under the lock, so callers compare a stable snapshot.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<std::string> events;
};

// The source is given through a link to the folder. The target is named after the real folder
// "skill-x", not "my-link". Links inside the tree, whether to a file or a folder, are left out,
// and the executable bit survives the copy.
TEST_F(SkillImportTest, FolderTreeIsCopiedWithoutLinks) {
  auto src = tmp / "src" / "skill-x";
  write(src / "SKILL.md", "---\nname: X\n---\n");
  write(src / "scripts" / "run.sh", "#!/bin/sh\n");
  ::chmod((src / "scripts" / "run.sh").c_str(), 0755);
  write(src / "deep" / "er" / "data.txt", "data");
  write(tmp / "outside.txt", "o");
  fs::create_symlink(tmp / "outside.txt", src / "file-link");
  fs::create_directory_symlink(tmp / "src", src / "dir-link");
  fs::create_directory_symlink(src, tmp / "my-link");

  auto reply = skill_config::skill_import(app, (tmp / "my-link").string());
  ASSERT_TRUE(reply) << reply.error();
  auto target = global / "skill-x";
  EXPECT_EQ(read(target / "SKILL.md"), "---\nname: X\n---\n");
  EXPECT_EQ(read(target / "deep" / "er" / "data.txt"), "data");
  EXPECT_EQ(fs::status(target / "scripts" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "file-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dir-link")));
  // The reply lists every skill now in the roots. Here that is only the one just imported.
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["name"], "X");
  EXPECT_EQ((*reply)[0]["source"], "installed");
  EXPECT_EQ(recorded(), std::vector<std::string>{"skill_imported"});
}

// A duplicate is detected by target name alone: the second notes.md is refused and the first
// file's content stays. Only the first import records an event.
TEST_F(SkillImportTest, MarkdownFileAndDuplicates) {
  write(tmp / "src" / "notes.md", "first");
  ASSERT_TRUE(skill_config::skill_import(app, (tmp / "src" / "notes.md").string()));
  EXPECT_EQ(read(global / "notes.md"), "first");

  write(tmp / "other" / "notes.md", "second");
  auto again = skill_config::skill_import(app, (tmp / "other" / "notes.md").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "技能 notes.md 已存在");
  EXPECT_EQ(read(global / "notes.md"), "first");

  // Importing what already lies in the skills folder meets itself.
  write(global / "f" / "SKILL.md", "f");
  // A source that is already the target folder is refused as a duplicate rather than copied onto
  // itself.
  auto same = skill_config::skill_import(app, (global / "f").string());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "技能 f 已存在");

  // A dangling link at the target counts as taken: nothing is written through it.
  write(tmp / "src" / "d.md", "d");
  // The dangling link points at tmp/planted.md. The import must not create that file by writing
  // through the link.
  fs::create_symlink(tmp / "planted.md", global / "d.md");
  auto planted = skill_config::skill_import(app, (tmp / "src" / "d.md").string());
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "技能 d.md 已存在");
  EXPECT_FALSE(fs::exists(tmp / "planted.md"));

  EXPECT_EQ(recorded(), std::vector<std::string>{"skill_imported"});
}

// old-notes.md is a dangling link and latin/SKILL.md holds bytes the reader refuses. The import
// still succeeds, and its reply has three entries with the new skill at index 1.
TEST_F(SkillImportTest, AnImportBesideUnreadableSkillsAnswersItsSuccess) {
  fs::create_directories(global);
  fs::create_symlink(tmp / "moved-away.md", global / "old-notes.md");
  write(global / "latin" / "SKILL.md", "caf\xe9");
  write(tmp / "src" / "newskill" / "SKILL.md", "---\nname: New\n---\n");

  auto reply = skill_config::skill_import(app, (tmp / "src" / "newskill").string());
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 3u);
  EXPECT_EQ((*reply)[1]["name"], "New");
  EXPECT_EQ((*reply)[1]["path"], (global / "newskill" / "SKILL.md").string());
  EXPECT_EQ(recorded(), std::vector<std::string>{"skill_imported"});

  // A retry meets the skill the first import made.
  auto again = skill_config::skill_import(app, (tmp / "src" / "newskill").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "技能 newskill 已存在");
}

// The source's kind is checked only after the global folder is made, so the folder exists but is
// empty after each refusal. The suffix check is case-sensitive, and ".md.disabled" or a bare ".md"
// is not importable. A folder with only SKILL.md.disabled counts as having no SKILL.md.
TEST_F(SkillImportTest, RejectedKindsStillCreateTheSkillsFolder) {
  write(tmp / "notes.MD", "x");
  write(tmp / "notes.txt", "x");
  write(tmp / "x.md.disabled", "x");
  write(tmp / ".md", "x");
  write(tmp / "only-off" / "SKILL.md.disabled", "x");
  write(tmp / "empty" / "readme.md", "x");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {tmp / "notes.MD", "请选择包含 SKILL.md 的文件夹，或一个 Markdown 技能文件"},
      {tmp / "notes.txt", "请选择包含 SKILL.md 的文件夹，或一个 Markdown 技能文件"},
      {tmp / "x.md.disabled", "请选择包含 SKILL.md 的文件夹，或一个 Markdown 技能文件"},
      {tmp / ".md", "请选择包含 SKILL.md 的文件夹，或一个 Markdown 技能文件"},
      {tmp / "only-off", "所选文件夹中没有 SKILL.md"},
      {tmp / "empty", "所选文件夹中没有 SKILL.md"},
  };
  for (const auto& c : cases) {
    // The global folder is deleted before each case so that every case shows its own creation of
    // it.
    fs::remove_all(global);
    auto reply = skill_config::skill_import(app, c.path.string());
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error(), c.error) << c.path;
    EXPECT_TRUE(fs::is_directory(global)) << c.path;
    EXPECT_TRUE(fs::is_empty(global)) << c.path;
  }
  EXPECT_TRUE(recorded().empty());
}

// A missing source fails before anything is made, so not even the home folder exists afterwards.
TEST_F(SkillImportTest, MissingSourceCreatesNothing) {
  auto reply = skill_config::skill_import(app, (tmp / "nope").string());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "找不到导入路径: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(recorded().empty());
}

// A linked SKILL.md passes the presence check but, like every link, is not copied. The new folder
// therefore holds no SKILL.md, and the reply lists no skills.
TEST_F(SkillImportTest, LinkedSkillMdPassesButIsNotCopied) {
  write(tmp / "real.md", "r");
  fs::create_directories(tmp / "src" / "lnk");
  fs::create_symlink(tmp / "real.md", tmp / "src" / "lnk" / "SKILL.md");
  auto reply = skill_config::skill_import(app, (tmp / "src" / "lnk").string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(fs::is_directory(global / "lnk"));
  EXPECT_FALSE(fs::exists(global / "lnk" / "SKILL.md"));
  EXPECT_EQ(*reply, support::Json::array());
}

TEST_F(SkillImportTest, SourceHoldingTheSkillsFolderIsRefused) {
  // tmp, home and global each contain or equal the global folder, so each one is refused before
  // any copy.
  for (auto source : {tmp.path(), home, global}) {
    write(source / "SKILL.md", "x");
    auto reply = skill_config::skill_import(app, source.string());
    ASSERT_FALSE(reply) << source;
    EXPECT_EQ(reply.error(), "所选文件夹包含全局技能目录，不能导入") << source;
  }
  // Of the three SKILL.md files written, only the one written into global itself lies inside
  // global.
  EXPECT_EQ(std::distance(fs::directory_iterator(global), {}), 1);  // only the SKILL.md written above
  EXPECT_TRUE(recorded().empty());
}

TEST_F(SkillImportTest, AFailedCopyLeavesNothingAndNamesThePathsTheUserKnows) {
  // The copy fails deep inside: the target path outgrows the system's path
  // limit where the source path still fits. Its message names the source or
  // the skill's own folder, never where the import wrote aside.
  auto src = canon(tmp.path()) / "s" / "partial";
  const auto shown = global / "partial";
  // Worked sizes: deep grows by 150-character parts until it reaches at least 3900 characters.
  // last then fills the path to exactly 4092 characters, which still fits. The target path is
  // last's size plus shown's size minus src's size, which is above 4095, so only the target
  // outgrows the limit.
  auto deep = src;
  while (deep.string().size() < 3900) deep /= std::string(150, 'd');
  auto last = deep / std::string(4092 - deep.string().size() - 1, 'z');
  ASSERT_EQ(last.string().size(), 4092u);
  ASSERT_GT(last.string().size() + shown.string().size() - src.string().size(), 4095u);
  const auto shown_last = shown / fs::relative(last, src);
  struct Case {
    const char* what;
    bool folder;
    std::string error;
  } cases[] = {
      {"a file", false, "复制 " + last.string() + " 失败: File name too long (os error 36)"},
      {"a folder", true, "创建技能目录 " + shown_last.string() + " 失败: File name too long (os error 36)"},
  };
  write(global / "mine" / "SKILL.md", "mine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // src is rebuilt for each case because the file case and the folder case put different kinds
    // of entry at last.
    fs::remove_all(src);
    write(src / "SKILL.md", "s");
    write(src / "top.txt", "t");
    if (c.folder)
      fs::create_directories(last);
    else
      write(last, "data");
    auto reply = skill_config::skill_import(app, src.string());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // The partial copy is gone and the user's own skill "mine" is untouched.
    EXPECT_EQ(std::distance(fs::directory_iterator(global), {}), 1) << "only the user's skill stays";
    EXPECT_EQ(read(global / "mine" / "SKILL.md"), "mine");
  }
  EXPECT_TRUE(recorded().empty());
}

// copy_skill_folder refuses a target that already exists, with the EEXIST message naming it. With
// a missing source, the target folder is made first and the failure then comes from reading the
// source, so t2 is left behind.
TEST(CopySkillFolder, TargetMustBeNewAndErrorsNameThePaths) {
  testing_support::TempDir tmp;
  write(tmp / "src" / "SKILL.md", "s");
  fs::create_directories(tmp / "taken");
  write(tmp / "taken" / "keep.txt", "k");
  auto taken = skill_config::copy_skill_folder(tmp / "src", tmp / "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "创建技能目录 " + (tmp / "taken").string() + " 失败: File exists (os error 17)");

  auto no_source = skill_config::copy_skill_folder(tmp / "none", tmp / "t2");
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(),
            "读取导入目录 " + (tmp / "none").string() + " 失败: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(tmp / "t2"));
}

// path_exists is false for a dangling link as well as for a missing path.
TEST(FileHelpers, PathExistsAndCopyFile) {
  testing_support::TempDir tmp;
  write(tmp / "a", "abc");
  ::chmod((tmp / "a").c_str(), 0751);
  fs::create_symlink(tmp / "none", tmp / "dangling");
  EXPECT_TRUE(skill_config::path_exists(tmp / "a"));
  EXPECT_FALSE(skill_config::path_exists(tmp / "dangling"));
  EXPECT_FALSE(skill_config::path_exists(tmp / "none"));

  write(tmp / "b", "longer old content");
  // copy_file replaces the longer old content entirely and returns the 3 bytes it wrote. It also
  // carries over the mode bits, 0751.
  auto copied = skill_config::copy_file(tmp / "a", tmp / "b");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 3u);
  EXPECT_EQ(read(tmp / "b"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  auto missing = skill_config::copy_file(tmp / "none", tmp / "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
