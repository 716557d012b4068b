/*
 * check_skill_path accepts a path only if it names a Markdown skill file, ending in ".md" or
 * ".md.disabled" (case-sensitive), inside the global or workspace skills root. The check is made
 * after links and dots are resolved, and the resolved path is returned. PathGuardTest builds both
 * roots, sibling folders whose names begin like "skills", a link into the global root, and a link
 * inside it that leads outside.
 */
#include "skill_config/skill_path_guard.h"

#include <gtest/gtest.h>

#include "skill_fixture.h"

namespace {

using namespace skill_testing;

// These are the two refusal messages the cases compare against.
constexpr const char* kOutside = "技能路径不属于 Tavo Rizo 的全局或工作区技能目录";
constexpr const char* kNotMarkdown = "只能管理 Skill Markdown 文件";

class PathGuardTest : public SkillFixture {
 protected:
  void SetUp() override {
    fs::create_directories(global / "a" / "b");
    fs::create_directories(ws / ".zel" / "skills");
    fs::create_directories(home / "skills2");
    fs::create_directories(home / "skills-old");
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(global / "a", tmp / "link-in");
    fs::create_directory_symlink(tmp / "outside", global / "escape");
  }
};

// A file that does not exist yet passes if its folder resolves inside a root. Folders beside the
// root whose names share its prefix, and a link inside the root that resolves outside, are refused
// as outside. The name check comes before folder resolution. A bare "x.md" has an empty folder, so
// its resolution error names an empty path. A missing folder's error names that folder as given.
TEST_F(PathGuardTest, AcceptsOnlyMarkdownInsideARoot) {
  const auto g = canon(global);
  struct Case {
    fs::path path;
    std::string want;  // the guarded path, or the error
    bool ok;
  } cases[] = {
      {global / "a" / "b" / "SKILL.md", (g / "a" / "b" / "SKILL.md").string(), true},
      {global / "x.md.disabled", (g / "x.md.disabled").string(), true},
      {global / "not-yet.md", (g / "not-yet.md").string(), true},
      {global / ".md", (g / ".md").string(), true},
      {global / "a" / ".." / "SKILL.md.disabled", (g / "SKILL.md.disabled").string(), true},
      {ws / ".zel" / "skills" / "w.md", (canon(ws) / ".zel" / "skills" / "w.md").string(), true},
      {tmp / "link-in" / "SKILL.md", (g / "a" / "SKILL.md").string(), true},
      {global / "escape" / "x.md", kOutside, false},
      {tmp / "outside" / "x.md", kOutside, false},
      {home / "skills2" / "x.md", kOutside, false},
      {home / "skills-old" / "x.md", kOutside, false},
      {home / "x.md", kOutside, false},
      {global / "skill.MD", kNotMarkdown, false},
      {global / "notes.txt", kNotMarkdown, false},
      {global / "x.md.DISABLED", kNotMarkdown, false},
      {global / "a" / "..", kNotMarkdown, false},
      {"/", kNotMarkdown, false},
      {global / "bad\xff.md", kNotMarkdown, false},
      {"x.md", "解析技能目录  失败: No such file or directory (os error 2)", false},
      {global / "missing" / "x.md",
       "解析技能目录 " + (global / "missing").string() + " 失败: No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto got = skill_config::check_skill_path(app, c.path.string());
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(got->string(), c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.want) << c.path;
    }
  }
}

// The trailing "/." is dropped, so "x.md" is taken as the last name and checked as a Markdown
// file.
TEST_F(PathGuardTest, TrailingSeparatorsAndDotsAreIgnored) {
  auto got = skill_config::check_skill_path(app, (global / "a").string() + "/./x.md/.");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, canon(global) / "a" / "x.md");
}

// With both roots gone, an existing folder outside them is refused as outside, not with a
// resolution error.
TEST_F(PathGuardTest, NoRootOnDiskRefusesEveryExistingFolder) {
  fs::remove_all(global);
  fs::remove_all(ws);
  auto got = skill_config::check_skill_path(app, (tmp / "outside" / "x.md").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kOutside);
}

// ZEL_HOME given through a link, or relative to the current folder, still resolves to the same
// global root.
TEST_F(PathGuardTest, HarnessHomeThroughALinkOrRelativePath) {
  fs::create_directory_symlink(home, tmp / "home-link");
  {
    ScopedEnv linked("ZEL_HOME", (tmp / "home-link").string());
    auto got = skill_config::check_skill_path(app, (global / "a" / "x.md").string());
    ASSERT_TRUE(got) << got.error();
  }
  {
    ScopedCwd cwd(tmp.path());
    ScopedEnv relative("ZEL_HOME", "home");
    auto got = skill_config::check_skill_path(app, "home/skills/a/x.md");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, canon(global) / "a" / "x.md");
  }
}

}  // namespace
