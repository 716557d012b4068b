/*
 * Checks how parse_skill_file derives a skill's name and description. Front matter fields are used
 * when they are non-empty strings. Otherwise the name comes from the file or folder name and the
 * description from the first usable body line. The file also covers the read-failure messages and
 * the member order of skill_entry_json. Each case writes a file under a TempDir and parses it with
 * the same source, scope and enabled arguments.
 */
#include "skill_config/skill_entry.h"

#include <gtest/gtest.h>

#include "skill_fixture.h"

namespace {

using namespace skill_testing;

// Without a usable name, a SKILL.md file takes its folder's name and any other file takes its own
// name with ".md" and ".disabled" cut off. For example, "pdf/SKILL.md.disabled" gives "pdf" and
// "notes.md.disabled" gives "notes". A description that is missing or refused falls back to the
// first body line, or to the fixed placeholder when there is none.
TEST(ParseSkillFile, NameAndDescriptionRules) {
  testing_support::TempDir tmp;
  struct Case {
    const char* file;  // relative to the temporary folder
    std::string content;
    std::string name, description;
  } cases[] = {
      {"pdf/SKILL.md", "---\nname: PDF tools\ndescription: Reads PDFs\n---\nbody", "PDF tools", "Reads PDFs"},
      {"pdf/SKILL.md", "# PDF\n\nWorks with files.", "pdf", "Works with files."},
      {"pdf/SKILL.md.disabled", "text", "pdf", "text"},
      {"notes.md.disabled", "text", "notes", "text"},
      {"notes.md", "text", "notes", "text"},
      {"skills/SKILL.md", "text", "skills", "text"},
      // Only non-empty strings count; a tag counts as the value it tags.
      {"a/SKILL.md", "---\nname: '   '\ndescription:   spaced out  \n---\n", "a", "spaced out"},
      {"a/SKILL.md", "---\nname: 42\ndescription: true\n---\nbody", "a", "body"},
      {"a/SKILL.md", "---\nname: \"42\"\n---\n", "42", "暂无描述"},
      {"a/SKILL.md", "---\nname: !custom Tagged\ndescription: !!str 7\n---\n", "Tagged", "7"},
      {"a/SKILL.md", "---\nname: [x]\ndescription: {k: v}\n---\n", "a", "暂无描述"},
      {"a/SKILL.md", "---\nname: ~\ndescription: null\n---\nline", "a", "line"},
      {"a/SKILL.md", "---\nname: 0x1F\ndescription: -1.5e3\n---\nline", "a", "line"},
      {"a/SKILL.md", "---\nname: .inf\ndescription: False\n---\nline", "a", "line"},
      {"a/SKILL.md", "---\nname: 1.2.3\ndescription: yes\n---\nline", "1.2.3", "yes"},
      {"a/SKILL.md", "---\ndescription: \"- keeps the hyphen\"\n---\n", "a", "- keeps the hyphen"},
      {"a/SKILL.md", "---\ndescription: |\n  block\n---\n", "a", "block"},
      {"a/SKILL.md", "  ---  \r\nname: CRLF\r\n\t---\r\nfirst\r\n", "CRLF", "first"},
      {"a/SKILL.md", "---\nname: first\n---\nname: second\n---\n", "first", "name: second"},
      // Refused or non-mapping YAML gives neither, silently.
      {"a/SKILL.md", "---\nname: [unclosed\n---\nbody", "a", "body"},
      {"a/SKILL.md", "---\n- a list\n---\nbody", "a", "body"},
      {"a/SKILL.md", "---\nname: one\nname: two\n---\nbody", "a", "body"},
      {"a/SKILL.md", "---\n1: one\n1: two\nname: N\n---\nbody", "a", "body"},
      {"a/SKILL.md", "---\n1: one\n\"1\": two\nname: N\n---\nbody", "N", "body"},
      {"a/SKILL.md", "---\n---\n", "a", "暂无描述"},
      // Unclosed or single delimiters are no front matter.
      {"a/SKILL.md", "---\nname: x\n", "a", ""},
      {"a/SKILL.md", "---", "a", ""},
      {"a/SKILL.md", "\xef\xbb\xbf---\nname: bom\n---\n", "a", "\xef\xbb\xbf---"},
      // Body description: headings and blank lines skipped, list markers cut.
      {"a/SKILL.md", "# Title\n\n- item text\n", "a", "item text"},
      {"a/SKILL.md", "# Title\n\n  ## Sub\n\n", "a", "暂无描述"},
      {"a/SKILL.md", "* - *  mixed * marks", "a", "mixed * marks"},
      {"a/SKILL.md", "---\n", "a", ""},
      {"a/SKILL.md", "", "a", "暂无描述"},
      {"a/SKILL.md", "\xe3\x80\x80 全角空白 \n", "a", "全角空白"},
  };
  // Most cases share "a/SKILL.md", so each write replaces the previous case's content before
  // parsing.
  for (const auto& c : cases) {
    auto path = tmp / c.file;
    write(path, c.content);
    auto entry = skill_config::parse_skill_file(path, "installed", "全局", true);
    ASSERT_TRUE(entry) << c.content << ": " << entry.error();
    EXPECT_EQ(entry->name, c.name) << c.content;
    EXPECT_EQ(entry->description, c.description) << c.content;
    EXPECT_EQ(entry->path, path.string());
    // The entry's id is its path, so two entries can share a name but never an id.
    EXPECT_EQ(entry->id, entry->path);
  }
}

// Plain, signed and exponent runs of 50000 digits must be read as numbers, so the name falls back
// to "a". A trailing "x" makes the run a string, which is kept. A 50000-digit complex key must not
// stop "name: N" from being read.
TEST(ParseSkillFile, LongDigitRunsInFrontMatterAreTypedWithoutRecursion) {
  testing_support::TempDir tmp;
  const std::string digits(50000, '7');
  struct Case {
    std::string front;
    std::string name;
  } cases[] = {
      {"name: " + digits, "a"},
      {"name: -" + digits, "a"},
      {"name: 1." + digits + "e5", "a"},
      {"name: " + digits + "x", digits + "x"},
      {"? " + digits + "\n: x\nname: N", "N"},
  };
  for (const auto& c : cases) {
    write(tmp / "a" / "SKILL.md", "---\n" + c.front + "\n---\nbody");
    auto entry = skill_config::parse_skill_file(tmp / "a" / "SKILL.md", "installed", "全局", true);
    ASSERT_TRUE(entry) << entry.error();
    // Only the first 12 characters go into the failure message, to keep a 50000-character value
    // out of the log.
    EXPECT_EQ(entry->name, c.name) << c.front.substr(0, 12);
  }
}

// The OS text for a file the reader refuses is not fixed, so only the message prefix with the path
// is checked. For a missing file, the whole message including the errno is checked.
TEST(ParseSkillFile, UnreadableFilesFail) {
  testing_support::TempDir tmp;
  write(tmp / "bad.md", "ok \xff\xfe");
  auto bad = skill_config::parse_skill_file(tmp / "bad.md", "installed", "全局", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("读取 " + (tmp / "bad.md").string() + " 失败: ")) << bad.error();

  auto missing = skill_config::parse_skill_file(tmp / "gone.md", "installed", "全局", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "读取 " + (tmp / "gone.md").string() + " 失败: No such file or directory (os error 2)");
}

// SkillEntry is built with path sixth, before enabled and editable, yet the JSON puts path last.
// This pins the member order of the reply.
TEST(SkillEntryJson, MembersInReplyOrder) {
  skill_config::SkillEntry e{"/s/a.md", "a", "d", "workspace", "工作区 · w · .zel", "/s/a.md", false, true};
  EXPECT_EQ(support::dump_json(skill_config::skill_entry_json(e)),
            R"({"id":"/s/a.md","name":"a","description":"d","source":"workspace","scope":"工作区 · w · .zel",)"
            R"("enabled":false,"editable":true,"path":"/s/a.md"})");
}

}  // namespace
