// An import writes its skill aside and renames it into place whole: what the
// catalogue lists is never half a skill, and what an import cut short left is
// cleared by the next import and at start-up, never a skill of the user's nor
// an import still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "skill_config/import_staging.h"
#include "skill_config/skill_commands.h"
#include "skill_fixture.h"

namespace {

using namespace skill_testing;

const std::string kStagingName = ".tavo-import-0123456789abcdef";

// The names directly in a folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> catalogue_paths(const support::Json& catalogue) {
  std::set<std::string> paths;
  for (const auto& skill : catalogue) paths.insert(skill["path"].get<std::string>());
  return paths;
}

// An open folder holding an exclusive lock, as an import holds its staging folder.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << folder;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << folder;
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// The hook in place for one test.
class BeforePlace {
 public:
  explicit BeforePlace(std::function<void(const fs::path&)> hook) {
    skill_config::detail::set_before_place_for_testing(std::move(hook));
  }
  ~BeforePlace() { skill_config::detail::set_before_place_for_testing(nullptr); }
};

class ImportStagingTest : public SkillFixture {
 protected:
  // A staging folder as an import leaves it when the app ends mid-copy:
  // marked, half a skill inside (a link in it pointing out of it).
  void cut_short(const fs::path& folder) {
    write(folder / std::string(skill_config::kImportMarkName), "mark");
    write(folder / "skill" / "SKILL.md", "---\nname: half\n---\n");
    write(folder / "skill" / "assets" / "a.bin", "a");
    fs::create_symlink(tmp / "outside.txt", folder / "skill" / "assets" / "out");
  }
};

TEST_F(ImportStagingTest, LeftoversOfCutShortImportsGoAndNothingElseDoes) {
  write(tmp / "outside.txt", "outside");
  // Each entry in the global folder, and whether a sweep removes it.
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto marked = [&](const fs::path& p) { cut_short(p); };
  const std::vector<Entry> entries = {
      {kStagingName, marked, true},
      {".tavo-import-fedcba9876543210",  // a removal itself cut short: only the mark is left
       [&](const fs::path& p) { write(p / std::string(skill_config::kImportMarkName), "mark"); }, true},
      {".tavo-import-00000000000000aa", marked, false},  // locked below: an import is running
      {".tavo-import-00000000000000bb",  // unmarked: not provably ours
       [&](const fs::path& p) { write(p / "skill" / "SKILL.md", "x"); }, false},
      {".tavo-import-00000000000000cc",  // a link to a marked folder elsewhere
       [&](const fs::path& p) {
         cut_short(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", p);
       },
       false},
      {".tavo-import-00000000000000dd",  // its mark is a link
       [&](const fs::path& p) {
         write(p / "skill" / "SKILL.md", "x");
         fs::create_symlink(tmp / "outside.txt", p / std::string(skill_config::kImportMarkName));
       },
       false},
      {".tavo-import-00000000000000DD", marked, false},
      {".tavo-import-0000000000000ee", marked, false},
      {".tavo-import-00000000000000eee", marked, false},
      {"x.tavo-import-00000000000000ff", marked, false},
      // The user's skills, one of them holding a file of the mark's name.
      {"mine", [&](const fs::path& p) { write(p / "SKILL.md", "mine"); }, false},
      {"off", [&](const fs::path& p) { write(p / "SKILL.md.disabled", "off"); }, false},
      {"notes.md", [&](const fs::path& p) { write(p, "notes"); }, false},
      {"odd",
       [&](const fs::path& p) {
         write(p / "SKILL.md", "odd");
         write(p / std::string(skill_config::kImportMarkName), "mark");
       },
       false},
  };
  write(tmp / "src" / "fresh" / "SKILL.md", "fresh");

  struct Sweep {
    const char* name;
    std::function<void()> run;
    std::set<std::string> added;
  } sweeps[] = {
      {"the next import",
       [&] {
         auto reply = skill_config::skill_import(app, (tmp / "src" / "fresh").string());
         ASSERT_TRUE(reply) << reply.error();
       },
       {"fresh"}},
      {"start-up", [&] { skill_config::remove_import_leftovers_at_start(app); }, {}},
  };
  for (const auto& sweep : sweeps) {
    SCOPED_TRACE(sweep.name);
    fs::remove_all(global);
    fs::remove_all(tmp / "elsewhere");
    fs::create_directories(global);
    for (const auto& e : entries) ASSERT_NO_FATAL_FAILURE(e.make(global / e.name)) << e.name;
    {
      HeldLock running(global / ".tavo-import-00000000000000aa");
      sweep.run();
    }
    std::set<std::string> expected = sweep.added;
    for (const auto& e : entries)
      if (!e.removed) expected.insert(e.name);
    EXPECT_EQ(names_in(global), expected);
    EXPECT_EQ(read(tmp / "outside.txt"), "outside");
    EXPECT_EQ(read(global / "mine" / "SKILL.md"), "mine");
    EXPECT_EQ(read(global / "off" / "SKILL.md.disabled"), "off");
    EXPECT_EQ(read(global / "notes.md"), "notes");
    EXPECT_EQ(read(global / "odd" / std::string(skill_config::kImportMarkName)), "mark");
    EXPECT_EQ(read(global / ".tavo-import-00000000000000aa" / "skill" / "SKILL.md"), "---\nname: half\n---\n");
    EXPECT_EQ(read(tmp / "elsewhere" / "skill" / "assets" / "a.bin"), "a");
  }
}

TEST_F(ImportStagingTest, AnImportInProgressIsNeverListedNorSweptAndItsSkillKeepsDefaultPermissions) {
  write(global / "mine" / "SKILL.md", "mine");
  write(tmp / "src" / "incoming" / "SKILL.md", "---\nname: incoming\n---\n");
  write(tmp / "src" / "incoming" / "docs" / "guide.txt", "guide");
  write(tmp / "src" / "late.md", "late");
  // A file source named SKILL.md: staged under that name, it would make the
  // staging folder a folder skill.
  write(tmp / "bare" / "SKILL.md", "bare");
  struct Case {
    fs::path source;
    std::string placed;
  } cases[] = {
      {tmp / "src" / "incoming", "incoming/SKILL.md"},
      {tmp / "src" / "late.md", "late.md"},
      {tmp / "bare" / "SKILL.md", "SKILL.md"},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string mine = (global / "mine" / "SKILL.md").string();
  std::set<std::string> listed = {mine};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    int calls = 0;
    BeforePlace hook([&](const fs::path& staged) {
      ++calls;
      // The staged skill is whole and private, and nothing of it is listed.
      EXPECT_TRUE(fs::exists(fs::is_directory(c.source) ? staged / "docs" / "guide.txt" : staged));
      struct stat st {};
      ASSERT_EQ(::stat(staged.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      auto during = skill_config::skill_list(app);
      ASSERT_TRUE(during) << during.error();
      EXPECT_EQ(catalogue_paths(*during), listed);
      // A sweep meanwhile, as a second app starting would run it, keeps it.
      skill_config::remove_import_leftovers(global);
      EXPECT_TRUE(fs::exists(staged));
    });
    auto reply = skill_config::skill_import(app, c.source.string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(calls, 1);
    listed.insert((global / c.placed).string());
    EXPECT_EQ(catalogue_paths(*reply), listed);
    for (const auto& name : names_in(global)) EXPECT_FALSE(name.starts_with(".tavo-import-")) << name;
    struct stat st {};
    ASSERT_EQ(::stat((global / fs::path(c.placed).begin()->string()).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << "only the staging folder is private";
    }
  }
}

TEST_F(ImportStagingTest, TwoImportsOfOneNameAtOnceGiveOneSkillAndNothingElse) {
  struct Case {
    std::string name;
    fs::path placed;  // the file that tells the two sources apart
  } cases[] = {{"dup", "dup/SKILL.md"}, {"dup.md", "dup.md"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(global);
    auto make = [&](const std::string& side) {
      auto source = tmp / side / c.name;
      fs::remove_all(tmp / side);
      write(c.placed.has_parent_path() ? source / "SKILL.md" : source, side);
      return source.string();
    };
    const std::string first = make("first"), second = make("second");
    // The second runs whole while the first has its copy staged: both have
    // found the name free, the second renames first.
    support::Result<support::Json> second_reply = support::fail("not run");
    bool started = false;
    BeforePlace hook([&](const fs::path&) {
      if (std::exchange(started, true)) return;
      std::thread other([&] { second_reply = skill_config::skill_import(app, second); });
      other.join();
    });
    auto first_reply = skill_config::skill_import(app, first);
    ASSERT_TRUE(second_reply) << second_reply.error();
    ASSERT_FALSE(first_reply);
    EXPECT_EQ(first_reply.error(), "技能 " + c.name + " 已存在");
    EXPECT_EQ(read(global / c.placed), "second");
    EXPECT_EQ(names_in(global), std::set<std::string>{c.name});
  }
}

}  // namespace
