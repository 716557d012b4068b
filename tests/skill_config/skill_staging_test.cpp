// An import writes its skill aside and renames it into place whole; a
// removal renames the skill aside before deleting anything. What the
// catalogue lists is never half a skill, and what either left when cut short
// is cleared by the next import or removal and at start-up, never a skill of
// the user's nor an import or removal still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "skill_config/skill_commands.h"
#include "skill_config/skill_staging.h"
#include "skill_fixture.h"

namespace {

using namespace skill_testing;
using skill_config::StagingKind;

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

// An open folder holding an exclusive lock, as an import or a removal holds
// its staging folder.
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
class StagedHook {
 public:
  explicit StagedHook(std::function<void(const fs::path&)> hook) {
    skill_config::detail::set_staged_hook_for_testing(std::move(hook));
  }
  ~StagedHook() { skill_config::detail::set_staged_hook_for_testing(nullptr); }
};

class SkillStagingTest : public SkillFixture {
 protected:
  fs::path ws_root = ws / ".agents" / "skills";

  // A staging folder as an import or a removal leaves it when the app ends
  // midway: marked, half a skill inside (a link in it pointing out of it).
  void cut_short(const fs::path& folder, const StagingKind& kind) {
    write(folder / std::string(kind.mark), "mark");
    write(folder / "skill" / "SKILL.md", "---\nname: half\n---\n");
    write(folder / "skill" / "assets" / "a.bin", "a");
    fs::create_symlink(tmp / "outside.txt", folder / "skill" / "assets" / "out");
  }

  // While a skill is staged: its staging folder is private, and the
  // catalogue lists only `listed`.
  void expect_private_and_unlisted(const fs::path& staged, const std::set<std::string>& listed) {
    struct stat st {};
    ASSERT_EQ(::stat(staged.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto during = skill_config::skill_list(app);
    ASSERT_TRUE(during) << during.error();
    EXPECT_EQ(catalogue_paths(*during), listed);
  }
};

TEST_F(SkillStagingTest, LeftoversOfCutShortImportsAndRemovalsGoAndNothingElseDoes) {
  write(tmp / "outside.txt", "outside");
  // Each entry beside the skills, and whether a sweep of its folder removes it.
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto staged_entries = [&](const StagingKind& kind) {
    const std::string p(kind.prefix), mark(kind.mark);
    const StagingKind& other = kind.prefix == skill_config::kImportStaging.prefix ? skill_config::kRemovalStaging
                                                                                  : skill_config::kImportStaging;
    auto marked = [&, kind](const fs::path& f) { cut_short(f, kind); };
    return std::vector<Entry>{
        {p + "0123456789abcdef", marked, true},
        {p + "fedcba9876543210",  // a deletion itself cut short: only the mark is left
         [=](const fs::path& f) { write(f / mark, "mark"); }, true},
        {p + "0000000000000011",  // cut short after the mark went
         [](const fs::path& f) { fs::create_directories(f); }, true},
        {p + "00000000000000EE", [](const fs::path& f) { fs::create_directories(f); }, false},
        {p + "00000000000000bc",  // unmarked, holding a skill file as a removal's renamed folder would
         [](const fs::path& f) { write(f / "SKILL.md", "x"); }, false},
        {p + "00000000000000aa", marked, false},  // locked below: an import or removal is running
        {p + "00000000000000bb",                  // unmarked: not provably ours
         [](const fs::path& f) { write(f / "skill" / "SKILL.md", "x"); }, false},
        {p + "00000000000000ab",  // the other kind's mark
         [&, other](const fs::path& f) { cut_short(f, other); }, false},
        {p + "00000000000000cc",  // a link to a marked folder elsewhere
         [&, kind](const fs::path& f) {
           const fs::path elsewhere = tmp / "elsewhere" / f.relative_path();
           cut_short(elsewhere, kind);
           fs::create_directory_symlink(elsewhere, f);
         },
         false},
        {p + "00000000000000dd",  // its mark is a link
         [&, mark](const fs::path& f) {
           write(f / "skill" / "SKILL.md", "x");
           fs::create_symlink(tmp / "outside.txt", f / mark);
         },
         false},
        {p + "00000000000000DD", marked, false},
        {p + "0000000000000ee", marked, false},
        {p + "00000000000000eee", marked, false},
        {"x" + p + "00000000000000ff", marked, false},
    };
  };
  std::vector<Entry> entries = {
      // The user's skills, one of them holding files of the marks' names.
      {"mine", [&](const fs::path& f) { write(f / "SKILL.md", "mine"); }, false},
      {"off", [&](const fs::path& f) { write(f / "SKILL.md.disabled", "off"); }, false},
      {"notes.md", [&](const fs::path& f) { write(f, "notes"); }, false},
      {"odd",
       [&](const fs::path& f) {
         write(f / "SKILL.md", "odd");
         write(f / std::string(skill_config::kImportStaging.mark), "mark");
         write(f / std::string(skill_config::kRemovalStaging.mark), "mark");
       },
       false},
  };
  for (const auto& kind : {skill_config::kImportStaging, skill_config::kRemovalStaging})
    for (auto& e : staged_entries(kind)) entries.push_back(std::move(e));
  write(tmp / "src" / "fresh" / "SKILL.md", "fresh");

  // A removal sweeps the folder it removes from; an import the global one.
  auto remove_from = [&](const fs::path& root) {
    write(root / "gone" / "SKILL.md", "gone");
    auto reply = skill_config::skill_remove(app, (root / "gone" / "SKILL.md").string());
    ASSERT_TRUE(reply) << reply.error();
  };
  struct Sweep {
    const char* name;
    std::function<void()> run;
    std::set<fs::path> cleared;
    std::set<std::string> added;  // to the global folder
  } sweeps[] = {
      {"the next import",
       [&] {
         auto reply = skill_config::skill_import(app, (tmp / "src" / "fresh").string());
         ASSERT_TRUE(reply) << reply.error();
       },
       {global},
       {"fresh"}},
      {"the next removal from the global folder", [&] { remove_from(global); }, {global}, {}},
      {"the next removal from a workspace root", [&] { remove_from(ws_root); }, {ws_root}, {}},
      {"start-up", [&] { skill_config::remove_staging_leftovers_at_start(app); }, {global, ws_root}, {}},
  };
  for (const auto& sweep : sweeps) {
    SCOPED_TRACE(sweep.name);
    std::vector<std::unique_ptr<HeldLock>> running;
    fs::remove_all(tmp / "elsewhere");
    for (const auto& folder : {global, ws_root}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    for (const auto& folder : {global, ws_root}) {
      for (const auto& e : entries) ASSERT_NO_FATAL_FAILURE(e.make(folder / e.name)) << e.name;
      for (const auto& kind : {skill_config::kImportStaging, skill_config::kRemovalStaging})
        running.push_back(std::make_unique<HeldLock>(folder / (std::string(kind.prefix) + "00000000000000aa")));
    }
    sweep.run();
    running.clear();
    for (const auto& folder : {global, ws_root}) {
      SCOPED_TRACE(folder);
      const bool cleared = sweep.cleared.contains(folder);
      std::set<std::string> expected = folder == global ? sweep.added : std::set<std::string>{};
      for (const auto& e : entries)
        if (!e.removed || !cleared) expected.insert(e.name);
      EXPECT_EQ(names_in(folder), expected);
      EXPECT_EQ(read(folder / "mine" / "SKILL.md"), "mine");
      EXPECT_EQ(read(folder / "off" / "SKILL.md.disabled"), "off");
      EXPECT_EQ(read(folder / "notes.md"), "notes");
      EXPECT_EQ(read(folder / "odd" / std::string(skill_config::kRemovalStaging.mark)), "mark");
      for (const auto& kind : {skill_config::kImportStaging, skill_config::kRemovalStaging}) {
        const std::string running_name = std::string(kind.prefix) + "00000000000000aa";
        EXPECT_EQ(read(folder / running_name / "skill" / "SKILL.md"), "---\nname: half\n---\n");
        const fs::path linked = folder / (std::string(kind.prefix) + "00000000000000cc");
        EXPECT_EQ(read(tmp / "elsewhere" / linked.relative_path() / "skill" / "assets" / "a.bin"), "a");
      }
    }
    EXPECT_EQ(read(tmp / "outside.txt"), "outside");
  }
}

TEST_F(SkillStagingTest, AnImportInProgressIsNeverListedNorSweptAndItsSkillKeepsDefaultPermissions) {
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
    StagedHook hook([&](const fs::path& staged) {
      ++calls;
      // The staged skill is whole and private, and nothing of it is listed.
      EXPECT_TRUE(fs::exists(fs::is_directory(c.source) ? staged / "docs" / "guide.txt" : staged));
      expect_private_and_unlisted(staged, listed);
      // A sweep meanwhile, as a second app starting would run it, keeps it.
      skill_config::remove_staging_leftovers(global);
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

TEST_F(SkillStagingTest, ARemovalTakesTheSkillsNameAwayWholeBeforeDeletingAnything) {
  const std::string skill_text = "---\nname: big\n---\n";
  const std::string mark(skill_config::kRemovalStaging.mark);
  for (const auto& root : {global, ws_root}) {
    SCOPED_TRACE(root);
    write(root / "keep" / "SKILL.md", "keep");
    write(root / "note.md", "note");
    write(root / "big" / "SKILL.md", skill_text);
    write(root / "big" / "docs" / "guide.txt", "guide");
    for (int i = 0; i < 50; ++i) write(root / "big" / "data" / ("part-" + std::to_string(i)), "x");
    const std::set<std::string> others = {(root / "keep" / "SKILL.md").string(), (root / "note.md").string()};
    auto before = skill_config::skill_list(app);
    ASSERT_TRUE(before) << before.error();
    std::set<std::string> listed = catalogue_paths(*before);
    listed.erase((root / "big" / "SKILL.md").string());
    ASSERT_TRUE(std::includes(listed.begin(), listed.end(), others.begin(), others.end()));

    int calls = 0;
    StagedHook hook([&](const fs::path& staged) {
      ++calls;
      // The name is free and nothing is listed, yet the skill is whole
      // beside where it stood, its skill file its mark.
      EXPECT_FALSE(fs::exists(root / "big"));
      EXPECT_EQ(staged.parent_path(), canon(root));
      EXPECT_TRUE(staged.filename().string().starts_with(skill_config::kRemovalStaging.prefix));
      EXPECT_EQ(read(staged / mark), skill_text);
      EXPECT_FALSE(fs::exists(staged / "SKILL.md"));
      EXPECT_EQ(read(staged / "docs" / "guide.txt"), "guide");
      EXPECT_EQ(std::distance(fs::directory_iterator(staged / "data"), fs::directory_iterator()), 50);
      auto during = skill_config::skill_list(app);
      ASSERT_TRUE(during) << during.error();
      EXPECT_EQ(catalogue_paths(*during), listed);
      // A sweep meanwhile, as a second app starting would run it, keeps it.
      skill_config::remove_staging_leftovers_at_start(app);
      EXPECT_EQ(read(staged / mark), skill_text);
    });
    auto reply = skill_config::skill_remove(app, (root / "big" / "SKILL.md").string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(catalogue_paths(*reply), listed);
    EXPECT_EQ(names_in(root), (std::set<std::string>{"keep", "note.md"}));

    // A file skill goes by itself, nothing staged.
    ASSERT_TRUE(skill_config::skill_remove(app, (root / "note.md").string()));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(names_in(root), std::set<std::string>{"keep"});
    fs::remove_all(root);
  }
}

// Keeps a folder from being renamed or having anything in it deleted: the
// immutable flag for root, whom modes do not bind, a read-only mode for
// anyone else. Follows the folder wherever it is moved.
class Pinned {
 public:
  explicit Pinned(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    if (::geteuid() != 0) {
      if (::fchmod(fd_, 0555) == 0) error_ = EACCES;
      return;
    }
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0) error_ = EPERM;
  }
  ~Pinned() {
    if (error_ == EPERM) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    } else if (error_ == EACCES) {
      ::fchmod(fd_, 0755);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  // What a change meets; 0 when the folder could not be pinned here.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

TEST_F(SkillStagingTest, ASkillThatCannotLeaveItsNameStaysWholeAndListed) {
  write(global / "big" / "SKILL.md", "big");
  write(global / "big" / "data" / "a.txt", "a");
  const std::string listed = (global / "big" / "SKILL.md").string();
  support::Result<support::Json> reply = support::fail("not run");
  int error = 0;
  {
    Pinned pinned(global / "big");
    if (!(error = pinned.error())) GTEST_SKIP() << "a folder cannot be pinned here";
    reply = skill_config::skill_remove(app, listed);
  }
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "删除技能目录 " + (canon(global) / "big").string() + " 失败: " + support::os_error_text(error));
  EXPECT_EQ(names_in(global), std::set<std::string>{"big"});
  EXPECT_EQ(read(global / "big" / "SKILL.md"), "big");
  EXPECT_EQ(read(global / "big" / "data" / "a.txt"), "a");
  auto after = skill_config::skill_list(app);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(catalogue_paths(*after), std::set<std::string>{listed});
  // Once it can, it goes.
  ASSERT_TRUE(skill_config::skill_remove(app, listed));
  EXPECT_TRUE(names_in(global).empty());
}

TEST_F(SkillStagingTest, ADeletionStoppedMidwayAnswersWhatStayedTakesTheSkillOffTheListAndASweepFinishesIt) {
  write(global / "keep" / "SKILL.md", "keep");
  write(global / "big" / "SKILL.md", "big");
  write(global / "big" / "stuck" / "file.txt", "stuck");
  write(global / "big" / "data" / "a.txt", "a");
  const std::set<std::string> kept = {(global / "keep" / "SKILL.md").string()};
  support::Result<support::Json> reply = support::fail("not run");
  int error = 0;
  std::set<std::string> left;
  {
    Pinned pinned(global / "big" / "stuck");
    if (!(error = pinned.error())) GTEST_SKIP() << "a folder cannot be pinned here";
    reply = skill_config::skill_remove(app, (global / "big" / "SKILL.md").string());
    left = names_in(global);
    // Listed no more, even before the sweep.
    auto listed = skill_config::skill_list(app);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(catalogue_paths(*listed), kept);
    // A sweep while it still cannot go keeps what is left, marked.
    skill_config::remove_staging_leftovers_at_start(app);
    EXPECT_EQ(names_in(global), left);
  }
  ASSERT_EQ(left.size(), 2u);
  const std::string staging = *left.begin();  // '.' sorts before 'k'
  ASSERT_TRUE(staging.starts_with(skill_config::kRemovalStaging.prefix)) << staging;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "删除技能目录 " + (canon(global) / "big").string() + " 失败: " +
                               (canon(global) / staging / "stuck" / "file.txt").string() + ": " +
                               support::os_error_text(error));
  EXPECT_EQ(names_in(global / staging), (std::set<std::string>{std::string(skill_config::kRemovalStaging.mark),
                                                               "stuck"}))
      << "what could go went";
  EXPECT_EQ(read(global / staging / std::string(skill_config::kRemovalStaging.mark)), "big");

  skill_config::remove_staging_leftovers_at_start(app);
  EXPECT_EQ(names_in(global), std::set<std::string>{"keep"});
}

TEST_F(SkillStagingTest, TwoImportsOfOneNameAtOnceGiveOneSkillAndNothingElse) {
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
    StagedHook hook([&](const fs::path&) {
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
