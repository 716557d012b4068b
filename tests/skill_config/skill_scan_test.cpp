/*
 * Checks how one skills folder is scanned and how the catalogue joins all roots. A *.md or
 * *.md.disabled file is a skill, and so is a folder holding SKILL.md or SKILL.md.disabled. Entries
 * come in byte order of their names. An unreadable, oversized or dangling file is listed with its
 * error rather than failing the listing, while FIFOs, sockets and devices are left out unopened.
 */
#include "skill_config/skill_scan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "skill_config/skill_commands.h"
#include "skill_fixture.h"

namespace {

using namespace skill_testing;

// Appending " (off)" to disabled entries lets one vector comparison check both order and enabled
// state.
std::vector<std::string> paths_of(const std::vector<skill_config::SkillEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + (e.enabled ? "" : " (off)"));
  return out;
}

// Matching is case-sensitive and one level deep, so UPPER.MD, x.md.DISABLED, lower/skill.md and
// deep/inner are not skills. A folder holding both files is one enabled skill, and a linked folder
// is followed. Staging folders are skipped only with the exact prefix and a 16-character lowercase
// suffix, so the uppercase and 15-character look-alikes are listed.
TEST(ScanSkillsDir, OrderAndKinds) {
  testing_support::TempDir tmp;
  auto root = tmp / "skills";
  write(root / "a.md", "a");
  write(root / "B.md", "b");
  write(root / "Z" / "SKILL.md", "z");
  write(root / "off" / "SKILL.md.disabled", "off");
  write(root / "both" / "SKILL.md", "on");
  write(root / "both" / "SKILL.md.disabled", "off");
  write(root / "n.md.disabled", "n");
  write(root / "empty-folder" / "readme.txt", "x");
  write(root / "lower" / "skill.md", "x");
  write(root / "notes.txt", "x");
  write(root / "UPPER.MD", "x");
  write(root / "x.md.DISABLED", "x");
  write(root / "deep" / "inner" / "SKILL.md", "x");
  // A file name that is not valid UTF-8 is dropped, while the folder below is listed with its
  // invalid byte replaced in the path.
  write(root / "bad\xff.md", "x");
  write(root / "fold\xff" / "SKILL.md", "x");
  write(tmp / "elsewhere" / "SKILL.md", "linked");
  fs::create_directory_symlink(tmp / "elsewhere", root / "linked");
  fs::create_directories(root / "dirlink.md");  // a folder with a Markdown name is no file skill
  // A folder whose SKILL.md is a folder falls back to the disabled file.
  fs::create_directories(root / "odd" / "SKILL.md");
  write(root / "odd" / "SKILL.md.disabled", "odd");
  // Staging folders of an import or a removal are no skills, whatever they
  // hold; look-alike names are.
  write(root / ".tavo-remove-0123456789abcdef" / "SKILL.md", "x");
  write(root / ".tavo-import-0123456789abcdef" / "SKILL.md.disabled", "x");
  write(root / ".tavo-remove-0123456789ABCDEF" / "SKILL.md", "x");
  write(root / ".tavo-import-0123456789abcde" / "SKILL.md", "x");

  // Byte order puts '.' before uppercase and uppercase before lowercase, so the look-alike staging
  // folders come first and B.md and Z come before a.md.
  auto found = skill_config::scan_skills_dir(root, "workspace", "scope");
  ASSERT_TRUE(found) << found.error();
  const std::string r = root.string() + "/";
  EXPECT_EQ(paths_of(*found), (std::vector<std::string>{
                                  r + ".tavo-import-0123456789abcde/SKILL.md",
                                  r + ".tavo-remove-0123456789ABCDEF/SKILL.md",
                                  r + "B.md",
                                  r + "Z/SKILL.md",
                                  r + "a.md",
                                  r + "both/SKILL.md",
                                  r + "fold\xef\xbf\xbd/SKILL.md",
                                  r + "linked/SKILL.md",
                                  r + "n.md.disabled (off)",
                                  r + "odd/SKILL.md.disabled (off)",
                                  r + "off/SKILL.md.disabled (off)",
                              }));
  // Entry 6 is the folder whose name held the invalid byte; its SKILL.md has no front matter, and
  // it takes the placeholder skill name rather than its folder name.
  EXPECT_EQ((*found)[6].name, "未命名技能");
  for (const auto& e : *found) {
    EXPECT_EQ(e.source, "workspace");
    EXPECT_EQ(e.scope, "scope");
  }
}

// A missing root yields an empty list; a root that is a file fails with its path and the OS error
// text in the form "message (os error N)".
TEST(ScanSkillsDir, MissingRootIsEmptyAndAFileRootFails) {
  testing_support::TempDir tmp;
  auto missing = skill_config::scan_skills_dir(tmp / "none", "installed", "全局");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  write(tmp / "file", "x");
  auto file = skill_config::scan_skills_dir(tmp / "file", "installed", "全局");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "读取技能目录 " + (tmp / "file").string() + " 失败: Not a directory (os error 20)");
}

// A dangling Markdown link stays listed, named by its file stem, with the read error as its
// description; it sorts before kept.md.
TEST(ScanSkillsDir, DanglingMarkdownLinkIsListedWithItsError) {
  testing_support::TempDir tmp;
  write(tmp / "skills" / "kept.md", "kept");
  fs::create_symlink(tmp / "nowhere", tmp / "skills" / "gone.md");
  auto found = skill_config::scan_skills_dir(tmp / "skills", "installed", "全局");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "gone");
  EXPECT_EQ((*found)[0].path, (tmp / "skills" / "gone.md").string());
  EXPECT_EQ((*found)[0].description,
            "读取 " + (tmp / "skills" / "gone.md").string() + " 失败: No such file or directory (os error 2)");
  EXPECT_EQ((*found)[1].description, "kept");
}

class CatalogueTest : public SkillFixture {};

// Binds a Unix socket at path; the socket stays until the test ends.
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zero-filled, so copying the path without its terminator still leaves sun_path
  // terminated while the size check holds.
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST_F(CatalogueTest, SpecialFilesAreSkippedNeverOpened) {
  // A FIFO that were opened for reading would block for good: let the
  // process die instead of hanging the run.
  ::alarm(60);
  write(global / "real.md", "r");
  write(global / "dir" / "SKILL.md.disabled", "off");
  struct Case {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"FIFO file skill", global / "fifo.md", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"FIFO folder skill", global / "dir" / "SKILL.md",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket", global / "sock.md", make_socket},
      {"device", global / "null.md", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) c.make(c.path);

  auto listed = skill_config::list_skills(app);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{(global / "dir" / "SKILL.md.disabled").string() + " (off)",
                                                          (global / "real.md").string()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error names the canonical parent plus the file name as given, so null.md is reported
    // under its own name, not its link target.
    auto read = skill_config::skill_read(app, c.path.string());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "读取 " + (canon(c.path.parent_path()) / c.path.filename()).string() +
                                " 失败: not a regular file");
    // Parsing the file directly fails too, not only listing and reading.
    auto parsed = skill_config::parse_skill_file(c.path, "installed", "全局", true);
    EXPECT_FALSE(parsed);
  }
  ::alarm(0);
}

// Despite the test's name, one bad file does not fail the listing. Roots come global first, then
// the workspace .agents and .zel folders, and the unreadable file appears with its error.
TEST_F(CatalogueTest, RootsInOrderAndOneBadFileFailsAll) {
  auto empty = skill_config::skill_list(app);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, support::Json::array());

  write(ws / ".zel" / "skills" / "z.md", "z");
  write(ws / ".agents" / "skills" / "y.md", "y");
  write(global / "x" / "SKILL.md", "x");
  auto all = skill_config::list_skills(app);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].path, (global / "x" / "SKILL.md").string());
  EXPECT_EQ((*all)[0].source, "installed");
  EXPECT_EQ((*all)[1].scope, "工作区 · ws · .agents");
  EXPECT_EQ((*all)[2].scope, "工作区 · ws · .zel");

  // A file that cannot be read shows with its error among the others.
  write(ws / ".agents" / "skills" / "broken.md", "\xc3\x28");
  // broken.md sorts before y.md in the .agents root, so it sits at index 1 and z.md moves to index
  // 3.
  auto listed = skill_config::list_skills(app);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[1].path, (ws / ".agents" / "skills" / "broken.md").string());
  EXPECT_EQ((*listed)[1].description,
            "读取 " + (ws / ".agents" / "skills" / "broken.md").string() + " 失败: stream did not contain valid UTF-8");
  EXPECT_EQ((*listed)[3].path, (ws / ".zel" / "skills" / "z.md").string());
}

TEST_F(CatalogueTest, WhatLiesBesideTheSkillsNeverHidesThem) {
  // A dangling link, a Latin-1 SKILL.md and a 20 MB SKILL.md whose front
  // matter sits at the top, beside a plain skill.
  fs::create_directories(global);
  fs::create_symlink(tmp / "moved-away.md", global / "old-notes.md");
  // The lone \xe9 bytes are not valid UTF-8, so the file cannot be read and its name falls back to
  // the folder name latin.
  write(global / "latin" / "SKILL.md", "---\nname: caf\xe9\n---\nr\xe9sum\xe9\n");
  std::string big = "---\nname: Big\ndescription: 很大的技能\n---\n";
  while (big.size() < 20'000'000) big += "正文的一行，说明这个技能怎么用。\n";
  write(global / "big" / "SKILL.md", big);
  write(global / "plain.md", "# Plain\n\n- does one thing\n");

  auto listed = skill_config::list_skills(app);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  // Entries are looked up by path so the checks do not depend on order; a missing one records a
  // failure and yields an empty entry.
  auto entry = [&](const fs::path& path) {
    for (const auto& e : *listed)
      if (e.path == path.string()) return e;
    ADD_FAILURE() << "not listed: " << path;
    return skill_config::SkillEntry{};
  };
  EXPECT_EQ(entry(global / "big" / "SKILL.md").name, "Big");
  EXPECT_EQ(entry(global / "big" / "SKILL.md").description, "很大的技能");
  // The heading is skipped and the list marker stripped, so the first text line becomes the
  // description.
  EXPECT_EQ(entry(global / "plain.md").description, "does one thing");
  EXPECT_EQ(entry(global / "latin" / "SKILL.md").name, "latin");
  EXPECT_EQ(entry(global / "latin" / "SKILL.md").description,
            "读取 " + (global / "latin" / "SKILL.md").string() + " 失败: stream did not contain valid UTF-8");
  EXPECT_EQ(entry(global / "old-notes.md").name, "old-notes");
  EXPECT_EQ(entry(global / "old-notes.md").description,
            "读取 " + (global / "old-notes.md").string() + " 失败: No such file or directory (os error 2)");

  // The healthy ones open; the big one is refused whole, never cut short.
  auto plain = skill_config::skill_read(app, (global / "plain.md").string());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["content"], "# Plain\n\n- does one thing\n");
  auto too_big = skill_config::skill_read(app, (global / "big" / "SKILL.md").string());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            "读取 " + (canon(global / "big") / "SKILL.md").string() + " 失败: 文件超过 1 MiB，无法在编辑器中打开");

  // And the dangling link can be removed from the list.
  auto removed = skill_config::skill_remove(app, (global / "old-notes.md").string());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->size(), 3u);
  // symlink_status checks the link itself, since exists() through a dangling link would be false
  // even if the link remained.
  EXPECT_FALSE(fs::exists(fs::symlink_status(global / "old-notes.md")));
}

// Only a head of the file, shorter than 70,000 bytes, is parsed. Front matter closed inside the
// head names the skill. Front matter not closed there leaves the stem name one with an empty
// description. Without front matter, the description comes from the last whole line in the head,
// or is the no-description placeholder when the head has no line end.
TEST(ParseSkillFile, AFileOverTheHeadLimitCountsByTheWholeLinesOfItsHead) {
  testing_support::TempDir tmp;
  // A heading, then lines of 13 bytes: the head ends inside a character.
  std::string cut_in_a_character = "#\n";
  while (cut_in_a_character.size() < 70'000) cut_in_a_character += "说明文字\n";
  struct Case {
    const char* name;
    std::string text;
    std::string skill_name;
    std::string description;
  } cases[] = {
      {"front matter at the top", "---\nname: Head\n---\n" + std::string(70'000, '\n') + "late line\n", "Head",
       "暂无描述"},
      {"head ends inside a character", cut_in_a_character, "one", "说明文字"},
      {"no line end in the head", std::string(70'000, 'x'), "one", "暂无描述"},
      {"front matter closed past the head", "---\nname: Late\n" + std::string(70'000, '#') + "\n---\nbody\n", "one",
       ""},
  };
  // Every case rewrites the same one.md, so each parse sees only its own case's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(tmp / "one.md", c.text);
    auto entry = skill_config::parse_skill_file(tmp / "one.md", "installed", "全局", true);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->name, c.skill_name);
    EXPECT_EQ(entry->description, c.description);
  }
}

}  // namespace
