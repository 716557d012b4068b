/*
 * Checks where skills are looked for. The global installed folder comes first, then an .agents and
 * a .zel skills folder for each workspace. Workspaces come from TAVO_ZEDA_WORKSPACE when it is
 * set, else from the workspaces table under the fixture's home, else from the current folder. The
 * file also pins down the title rules of a table record and the path helpers those titles rest on.
 */
#include "skill_config/skill_roots.h"

#include <gtest/gtest.h>

#include "skill_config/path_parts.h"
#include "skill_fixture.h"

namespace {

using namespace skill_testing;
using Pairs = std::vector<std::pair<fs::path, std::string>>;

// Each test starts with the workspace variable held at no value, so discovery reads the table or
// the current folder unless a nested ScopedEnv sets it.
class WorkspaceTest : public SkillFixture {
 protected:
  ScopedEnv no_workspace{"TAVO_ZEDA_WORKSPACE", std::nullopt};
  fs::path table = home / "storages" / "workspace.json";

  // Expected result for one folder: the .agents pair before the .zel pair, each scope being the
  // prefix, the title and the folder kind joined by middle dots.
  Pairs cwd_pairs(const fs::path& cwd, const std::string& title) {
    return {{cwd / ".agents" / "skills", "工作区 · " + title + " · .agents"},
            {cwd / ".zel" / "skills", "工作区 · " + title + " · .zel"}};
  }
};

// A set variable replaces the table outright: /other never shows, and the three roots are the
// global one plus the two of /srv/proj, titled by its last component proj.
TEST_F(WorkspaceTest, EnvironmentNamesTheOnlyWorkspace) {
  write(table, R"({"tables":{"workspaces":{"a":{"path":"/other"}}}})");
  {
    ScopedEnv env("TAVO_ZEDA_WORKSPACE", "/srv/proj");
    auto roots = skill_config::skill_roots(app);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0].folder, global);
    EXPECT_EQ(roots[0].source, "installed");
    EXPECT_EQ(roots[0].scope, "全局");
    EXPECT_EQ(roots[1].folder, "/srv/proj/.agents/skills");
    EXPECT_EQ(roots[1].source, "workspace");
    EXPECT_EQ(roots[1].scope, "工作区 · proj · .agents");
    EXPECT_EQ(roots[2].folder, "/srv/proj/.zel/skills");
    EXPECT_EQ(roots[2].scope, "工作区 · proj · .zel");
  }
  {
    // An empty value still counts as set: it yields relative folders and the current-workspace
    // title instead of falling back to the table or the current folder.
    ScopedEnv env("TAVO_ZEDA_WORKSPACE", "");
    EXPECT_EQ(skill_config::discover_workspaces(app),
              (Pairs{{".agents/skills", "工作区 · 当前工作区 · .agents"}, {".zel/skills", "工作区 · 当前工作区 · .zel"}}));
  }
  {
    // A value that is not valid UTF-8 stays byte for byte in the path, but its title becomes the
    // current-workspace one rather than its last component.
    ScopedEnv env("TAVO_ZEDA_WORKSPACE", "/srv/bad\xff");
    auto pairs = skill_config::discover_workspaces(app);
    EXPECT_EQ(pairs[0].first, "/srv/bad\xff/.agents/skills");
    EXPECT_EQ(pairs[0].second, "工作区 · 当前工作区 · .agents");
  }
  {
    // "/" has no last component, so it also takes the current-workspace title.
    ScopedEnv env("TAVO_ZEDA_WORKSPACE", "/");
    EXPECT_EQ(skill_config::discover_workspaces(app)[0].second, "工作区 · 当前工作区 · .agents");
  }
}

// Records come in byte order of their keys: "B" < "a" < "b" < "ws10" < "ws9", since uppercase
// sorts before lowercase and '1' before '9'. An explicit title wins even when it is empty, which
// leaves two spaces between the dots.
TEST_F(WorkspaceTest, TableMembersComeInByteOrderOfTheirNames) {
  write(table, R"({"tables":{"workspaces":{
      "b":{"path":"/p2","title":"two"},
      "ws9":{"path":"/p9"},
      "a":{"path":"/p1"},
      "ws10":{"path":"/Users/u/project"},
      "B":{"path":"/","title":""}}}})");
  EXPECT_EQ(skill_config::discover_workspaces(app), (Pairs{
                                                        {"/.agents/skills", "工作区 ·  · .agents"},
                                                        {"/.zel/skills", "工作区 ·  · .zel"},
                                                        {"/p1/.agents/skills", "工作区 · p1 · .agents"},
                                                        {"/p1/.zel/skills", "工作区 · p1 · .zel"},
                                                        {"/p2/.agents/skills", "工作区 · two · .agents"},
                                                        {"/p2/.zel/skills", "工作区 · two · .zel"},
                                                        {"/Users/u/project/.agents/skills", "工作区 · project · .agents"},
                                                        {"/Users/u/project/.zel/skills", "工作区 · project · .zel"},
                                                        {"/p9/.agents/skills", "工作区 · p9 · .agents"},
                                                        {"/p9/.zel/skills", "工作区 · p9 · .zel"},
                                                    }));
}

// Whatever makes the table unusable, discovery falls back to the current folder, titled by its
// last component "start here".
TEST_F(WorkspaceTest, UnusableTableFallsBackToTheCurrentFolder) {
  fs::create_directories(tmp / "start here");
  ScopedCwd cwd(tmp / "start here");
  const auto expected = cwd_pairs(fs::current_path(), "start here");
  // A table with the wrong shape, or with no usable record, counts as unusable just like a missing
  // or malformed file.
  struct Case {
    const char* what;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"invalid json", R"({"tables":)"},
      {"two documents", R"({} {})"},
      {"not utf-8", "{\"tables\":{\"workspaces\":{\"a\":{\"path\":\"/p\xff\"}}}}"},
      {"array", R"({"tables":{"workspaces":[{"path":"/p1"}]}})"},
      {"pointer missing", R"({"tables":{}})"},
      {"tables is an array", R"({"tables":[1,2]})"},
      {"every record skipped", R"({"tables":{"workspaces":{"a":{"path":5},"b":"/p","c":{"title":"t"}}}})"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The table is removed with an error code so the missing case works whether or not an earlier
    // case wrote it.
    fs::remove(table, ec);
    if (c.content) write(table, *c.content);
    EXPECT_EQ(skill_config::discover_workspaces(app), expected) << c.what;
  }
}

// A record with a non-string path, or one that is not an object, is dropped alone; /keep still
// yields its two pairs.
TEST_F(WorkspaceTest, SkippedRecordsLeaveTheOthers) {
  write(table, R"({"tables":{"workspaces":{"a":{"path":5},"b":{"path":"/keep"},"c":"x"}}})");
  auto pairs = skill_config::discover_workspaces(app);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "/keep/.agents/skills");
}

// With the filesystem root as the current folder, the title is the start-folder one, distinct from
// the placeholders for a table record or the variable.
TEST_F(WorkspaceTest, RootFolderAsCurrentFolderIsTheStartFolder) {
  ScopedCwd cwd("/");
  EXPECT_EQ(skill_config::discover_workspaces(app), cwd_pairs("/", "启动目录"));
}

// A record needs a string path. Its title is the title field when that is a string, kept as given
// even if empty or padded. Otherwise it is the path's last component, ignoring a trailing slash.
// Failing that, it is the generic workspace title, as for "/", "" or "rel/a/..".
TEST(ParseWorkspaceEntry, TitleRules) {
  struct Case {
    const char* json;
    std::optional<std::pair<std::string, std::string>> want;  // path, title
  } cases[] = {
      {R"({"path":"/Users/u/project"})", {{"/Users/u/project", "project"}}},
      {R"({"path":"/Users/u/project/","title":5})", {{"/Users/u/project/", "project"}}},
      {R"({"path":"/"})", {{"/", "工作区"}}},
      {R"({"path":""})", {{"", "工作区"}}},
      {R"({"path":"rel/a/.."})", {{"rel/a/..", "工作区"}}},
      {R"({"path":"/x","title":""})", {{"/x", ""}}},
      {R"({"path":"/x","title":" T "})", {{"/x", " T "}}},
      {R"({"path":5})", std::nullopt},
      {R"({"title":"t"})", std::nullopt},
      {R"("/x")", std::nullopt},
      {R"([{"path":"/x"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = skill_config::parse_workspace_entry(nlohmann::json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      EXPECT_EQ(got->path, c.want->first) << c.json;
      EXPECT_EQ(got->title, c.want->second) << c.json;
    }
  }
}

// Repeated slashes, "." components and a trailing slash are ignored, and a path ending in ".." or
// "." has no last component. A bare name has parent "", while "./x.md" keeps ".".
TEST(PathParts, LastComponentAndParent) {
  struct Case {
    const char* path;
    std::optional<std::string> last, parent;
  } cases[] = {
      {"a/b/x.md", "x.md", "a/b"},   {"/x.md", "x.md", "/"},         {"x.md", "x.md", ""},
      {"./x.md", "x.md", "."},       {"a//b/./x.md/", "x.md", "a/b"}, {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"a/..", std::nullopt, "a"},   {".", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skill_config::last_component(c.path), c.last) << c.path;
    EXPECT_EQ(skill_config::parent_of(c.path), c.parent) << c.path;
  }
}

// Containment is by whole components: equal paths count, "/x/skills2" is outside "/x/skills", and
// every absolute path lies within "/".
TEST(PathParts, WithinComparesWholeComponents) {
  EXPECT_TRUE(skill_config::is_within("/x/skills", "/x/skills"));
  EXPECT_TRUE(skill_config::is_within("/x/skills/a/b", "/x/skills"));
  EXPECT_FALSE(skill_config::is_within("/x/skills2", "/x/skills"));
  EXPECT_FALSE(skill_config::is_within("/x/skills-old/a", "/x/skills"));
  EXPECT_FALSE(skill_config::is_within("/x", "/x/skills"));
  EXPECT_TRUE(skill_config::is_within("/x/skills", "/"));
}

}  // namespace
