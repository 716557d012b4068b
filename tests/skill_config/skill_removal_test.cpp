// Deleting what a removal or a sweep removes never follows a link nor enters
// another mount (a bind mount of the same file system included), goes on
// past what cannot be deleted, and names the first of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "skill_config/skill_commands.h"
#include "skill_config/skill_files.h"
#include "skill_config/skill_staging.h"
#include "skill_fixture.h"
#include "support/mounts.h"

namespace {

using namespace skill_testing;

// Every path below `folder`, relative to it; links are not followed.
std::set<std::string> paths_below(const fs::path& folder) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    found.insert(fs::relative(it->path(), folder).string());
  return found;
}

class SkillRemovalTest : public SkillFixture {
 protected:
  fs::path user = tmp / "user";  // a folder of the user's, outside every skill
  fs::path box = tmp / "box";    // what is deleted lies in here

  void SetUp() override {
    write(user / "mine.txt", "mine");
    fs::create_directories(box);
  }
};

TEST_F(SkillRemovalTest, DeletesWhatItCanNeverEnteringAMountNorFollowingALink) {
  const std::string busy = support::os_error_text(EBUSY);
  struct Case {
    const char* name;
    // Lays out box/victim; false where this machine does not permit it.
    std::function<bool(testing_support::TestMounts&, const fs::path& victim)> make;
    std::string error;           // "" when everything goes
    std::set<std::string> left;  // below box afterwards
  } cases[] = {
      {"a file", [&](auto&, const fs::path& v) { write(v, "x"); return true; }, "", {}},
      {"a link to the user's folder",
       [&](auto&, const fs::path& v) {
         fs::create_directory_symlink(user, v);
         return true;
       },
       "",
       {}},
      {"a tree holding a link out and an empty folder",
       [&](auto&, const fs::path& v) {
         write(v / "SKILL.md", "x");
         write(v / "docs" / "a" / "b.txt", "b");
         fs::create_directory_symlink(user, v / "docs" / "out");
         fs::create_directories(v / "empty");
         return true;
       },
       "",
       {}},
      {"a file that cannot be deleted, among others that can",
       [&](auto&, const fs::path& v) {
         write(v / "SKILL.md", "x");
         write(v / "data" / "a.txt", "a");
         write(v / "data" / "locked", "locked");
         write(v / "data" / "z.txt", "z");
         write(v / "zz" / "z.txt", "z");
         return testing_support::set_immutable(v / "data" / "locked", true);
       },
       "victim/data/locked: " + support::os_error_text(EPERM),
       {"victim", "victim/data", "victim/data/locked"}},
      {"a bind mount of the user's folder",
       [&](auto& mounts, const fs::path& v) {
         write(v / "SKILL.md", "x");
         write(v / "other.txt", "x");
         fs::create_directories(v / "data");
         return mounts.bind(user, v / "data");
       },
       "victim/data: " + busy,
       {"victim", "victim/data", "victim/data/mine.txt"}},
      {"another file system deep inside",
       [&](auto& mounts, const fs::path& v) {
         write(v / "SKILL.md", "x");
         fs::create_directories(v / "deep" / "tmp");
         if (!mounts.tmpfs(v / "deep" / "tmp")) return false;
         write(v / "deep" / "tmp" / "t.txt", "t");
         return true;
       },
       "victim/deep/tmp: " + busy,
       {"victim", "victim/deep", "victim/deep/tmp", "victim/deep/tmp/t.txt"}},
      {"the folder itself a mount point",
       [&](auto& mounts, const fs::path& v) {
         fs::create_directories(v);
         return mounts.bind(user, v);
       },
       "victim: " + busy,
       {"victim", "victim/mine.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box);
    fs::create_directories(box);
    testing_support::TestMounts mounts(box);
    if (!c.make(mounts, box / "victim")) {
      std::cout << "[ skipped ] " << c.name << ": not permitted here\n";
      continue;
    }
    int fd = ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto removed = skill_config::remove_entry_at(fd, "victim");
    ::close(fd);
    if (c.error.empty()) {
      EXPECT_TRUE(removed) << removed.error();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), c.error);
    }
    EXPECT_EQ(paths_below(box), c.left);
    EXPECT_EQ(paths_below(user), std::set<std::string>{"mine.txt"});
    EXPECT_EQ(read(user / "mine.txt"), "mine");
  }
}

// A leftover holding a mount, or mounted over itself, is never emptied into
// the mount by a sweep, at any later start, import or removal; once the
// mount is gone the next sweep finishes it.
TEST_F(SkillRemovalTest, ASweepNeverDeletesIntoAMountAndFinishesTheLeftoverOnceItIsGone) {
  testing_support::TestMounts mounts(tmp.path());
  const std::string mark(skill_config::kRemovalStaging.mark);
  const fs::path holding = global / ".tavo-remove-0123456789abcdef";
  write(holding / mark, "mark");
  write(holding / "SKILL.md.disabled", "x");
  fs::create_directories(holding / "data");
  if (!mounts.bind(user, holding / "data")) GTEST_SKIP() << "mounting is not permitted here";
  // Mounted over itself, with a mark of the import kind inside the mount.
  const fs::path mounted = global / ".tavo-import-0123456789abcdef";
  const fs::path other = tmp / "other";
  write(other / std::string(skill_config::kImportStaging.mark), "mark");
  write(other / "skill" / "SKILL.md", "other");
  fs::create_directories(mounted);
  ASSERT_TRUE(mounts.bind(other, mounted));
  write(tmp / "src" / "fresh.md", "fresh");

  const std::function<void()> sweeps[] = {
      [&] { skill_config::remove_staging_leftovers_at_start(app); },
      [&] { ASSERT_TRUE(skill_config::skill_import(app, (tmp / "src" / "fresh.md").string())); },
      [&] {
        write(global / "gone" / "SKILL.md", "gone");
        ASSERT_TRUE(skill_config::skill_remove(app, (global / "gone" / "SKILL.md").string()));
      },
  };
  int written = 0;
  for (const auto& sweep : sweeps) {
    // The user writes into the folder after the removal.
    write(user / ("later-" + std::to_string(++written)), "later");
    ::testing::internal::CaptureStderr();
    sweep();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(holding.string() + " not removed: " + (holding / "data").string() + ": " +
                          support::os_error_text(EBUSY)),
              std::string::npos)
        << logged;
    EXPECT_EQ(paths_below(user).size(), 1u + written);
    for (int i = 1; i <= written; ++i) EXPECT_EQ(read(user / ("later-" + std::to_string(i))), "later");
    EXPECT_EQ(read(holding / mark), "mark") << "what stayed stays marked";
    EXPECT_FALSE(fs::exists(holding / "SKILL.md.disabled")) << "what could go went";
    EXPECT_EQ(read(mounted / "skill" / "SKILL.md"), "other");
  }

  ASSERT_EQ(::umount2((holding / "data").c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
  skill_config::remove_staging_leftovers(global);
  EXPECT_FALSE(fs::exists(holding));
  EXPECT_FALSE(fs::exists(mounted)) << "the folder below the mount: empty, of a staging name";
  EXPECT_EQ(paths_below(global), std::set<std::string>{"fresh.md"});
  EXPECT_EQ(paths_below(user).size(), 1u + written);
  EXPECT_EQ(read(other / "skill" / "SKILL.md"), "other");
}

// A sweep that finds an import's staging folder just made, empty and not yet
// locked, may remove it; the import then stages again and never fails for it.
TEST_F(SkillRemovalTest, ImportsSucceedWhileSweepsRunAlongside) {
  constexpr int kImports = 3000;
  write(tmp / "src" / "s.md", "s");
  fs::create_directories(global);
  std::atomic<bool> done = false;
  std::thread sweeper([&] {
    while (!done) skill_config::remove_staging_leftovers(global);
  });
  int failed = 0;
  for (int i = 0; i < kImports && failed < 3; ++i) {
    // The folder stays small, so that the sweeps come thick and fast.
    if (auto reply = skill_config::skill_import(app, (tmp / "src" / "s.md").string()); !reply)
      ADD_FAILURE() << ++failed << ": " << reply.error();
    fs::remove(global / "s.md");
  }
  done = true;
  sweeper.join();
  EXPECT_TRUE(paths_below(global).empty());
}

}  // namespace
