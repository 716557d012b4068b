/*
 * Checks install_package, check_install_tree and remove_update_leftovers against a real marked
 * install tree that SetUp builds under a private parent folder. Each test feeds a fixture package
 * or a hand-made tarball and then inspects both the tree and its parent. A success must leave only
 * the new tree, still carrying the mark. A refusal must leave the old tree whole with no staging
 * folder beside it. InstallOptions::exchange_fn replaces the swap step so a test can force it to
 * fail or kill a forked child right at the exchange.
 */
#include "app_updates/installer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app_updates/update_fixtures.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace app_updates {
namespace {

namespace fs = std::filesystem;
using update_testing::make_install_package;
using update_testing::make_tarball;
using update_testing::TarEntry;

// An installed tree inside a parent folder of its own, so that every
// leftover beside it shows.
class InstallerTest : public ::testing::Test {
 protected:
  // Builds a tree with a program of mode 0755, one resource file and the install mark.
  // ReplacesOnlyAMarkedFolder calls this again after removing the tree, so it must also run when
  // the parent folder already exists.
  void SetUp() override {
    parent_ = dir_ / "opt";
    tree_ = parent_ / "tavo-rizo";
    fs::create_directories(tree_ / "bin");
    fs::create_directories(tree_ / "resources");
    ASSERT_TRUE(support::write_file(tree_ / "bin" / "tavo-rizo", "old binary", 0755));
    ASSERT_TRUE(support::write_file(tree_ / "resources" / "marker.txt", "old"));
    ASSERT_TRUE(support::write_file(tree_ / kInstallMarkName, "installed"));
  }

  // The names are sorted so tests can compare them with a fixed vector. Any staging or backup
  // folder left in the parent shows up here as an extra name.
  std::vector<std::string> entries_beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // This is the state every refused install must leave: the old contents, the mark still a regular
  // file, and nothing in the parent but the tree.
  void expect_old_tree_whole() const {
    EXPECT_EQ(support::read_file(tree_ / "bin" / "tavo-rizo").value_or(""), "old binary");
    EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), "old");
    EXPECT_TRUE(fs::is_regular_file(tree_ / kInstallMarkName));
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
  }

  testing_support::TempDir dir_;
  // parent_ is dir_/opt and tree_ is its only entry, so dir_ sits two levels above the tree, where
  // escaping entries would aim.
  fs::path parent_;
  fs::path tree_;
};

TEST_F(InstallerTest, SwapsInTheNewTree) {
  // Only the old tree has this file, so its absence afterwards shows the tree is replaced as a
  // whole rather than merged.
  ASSERT_TRUE(support::write_file(tree_ / "resources" / "only-old.txt", "x"));
  auto result = install_package(make_install_package("new"), tree_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), "new");
  EXPECT_FALSE(fs::exists(tree_ / "resources" / "only-old.txt"));
  // The package stores the program with mode 0755, so the execute bit must survive unpacking.
  EXPECT_EQ(::access((tree_ / "bin" / "tavo-rizo").c_str(), X_OK), 0);
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});  // no backup or staging left
  // The new tree carries the mark, so the next update replaces it too.
  EXPECT_TRUE(check_install_tree(tree_).has_value());
  // A second install runs against the tree the first one produced.
  ASSERT_TRUE(install_package(make_install_package("newer"), tree_).has_value());
  EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), "newer");
}

TEST_F(InstallerTest, AcceptsDotSlashNamesAndInsideLinks) {
  // The entries use leading ./ and links that stay inside the tree. top points at the tree root,
  // and program reaches the binary through top, so a link may be followed as long as the result
  // stays inside. The hard link target is named relative to the tree root, not relative to the
  // link's folder.
  auto package = make_tarball({{"./bin/tavo-rizo", "new", TarEntry::kFile, 0755},
                               {"./resources/marker.txt", "new"},
                               {"resources/current", "marker.txt", TarEntry::kSymlink},
                               {"resources/up", "../bin/tavo-rizo", TarEntry::kSymlink},
                               {"resources/top", "..", TarEntry::kSymlink},
                               {"resources/program", "top/bin/tavo-rizo", TarEntry::kSymlink},
                               {"resources/copy.txt", "resources/marker.txt", TarEntry::kHardlink}});
  auto result = install_package(package, tree_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(support::read_file(tree_ / "resources" / "current").value_or(""), "new");
  EXPECT_EQ(support::read_file(tree_ / "resources" / "up").value_or(""), "new");
  EXPECT_EQ(support::read_file(tree_ / "resources" / "copy.txt").value_or(""), "new");
  EXPECT_EQ(support::read_file(tree_ / "resources" / "program").value_or(""), "new");
}

TEST_F(InstallerTest, RefusesEntriesLeadingOutside) {
  // From resources/ it takes three ".." steps to reach dir_: resources to the tree, the tree to
  // opt, opt to dir_.
  std::string outside = (dir_ / "outside.txt").string();
  // In climb after a folder, from d/e the path ../../resources/../.. goes up to the root, into
  // resources and back to the root, then one more level up into the parent. Its first steps stay
  // inside, but the whole path leaves the tree. In climb through a link made later, d/esc names
  // d/up before d/up exists, which covers both orders of link creation.
  struct Case {
    const char* name;
    std::vector<TarEntry> extra;
  } cases[] = {
      {"dot-dot", {{"../outside.txt", "evil"}}},
      {"dot-dot in the middle", {{"bin/../../outside.txt", "evil"}}},
      {"dot-dot deep", {{"resources/../../../outside.txt", "evil"}}},
      {"absolute", {{outside, "evil"}}},
      {"link out of the tree", {{"resources/out", "../../../outside.txt", TarEntry::kSymlink}}},
      {"absolute link", {{"resources/out", outside, TarEntry::kSymlink}}},
      {"write through an inside link",
       {{"resources/sub", "..", TarEntry::kSymlink}, {"resources/sub/bin/tavo-rizo", "evil", TarEntry::kFile, 0755}}},
      {"climb through another link", {{"d/up", "..", TarEntry::kSymlink}, {"d/esc", "up/../..", TarEntry::kSymlink}}},
      {"climb through a link made later",
       {{"d/esc", "up/../../outside.txt", TarEntry::kSymlink}, {"d/up", "..", TarEntry::kSymlink}}},
      {"climb after a folder", {{"d/e/up", "../../resources/../..", TarEntry::kSymlink}}},
      {"hard link to outside", {{"resources/hl", "../outside.txt", TarEntry::kHardlink}}},
      {"hard link absolute", {{"resources/hl", outside, TarEntry::kHardlink}}},
  };
  // Each case adds its hostile entries to a valid program and marker, so the refusal comes from
  // those entries alone. An entry that would land in parent_ rather than dir_ is caught by
  // expect_old_tree_whole.
  for (const auto& c : cases) {
    std::vector<TarEntry> entries = {{"bin/tavo-rizo", "new", TarEntry::kFile, 0755}, {"resources/marker.txt", "new"}};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto result = install_package(make_tarball(entries), tree_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find("cannot unpack the update package"), std::string::npos) << result.error();
    // symlink_status also catches a dangling link left at the target, which exists() would miss
    // because it follows links.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "outside.txt")) << c.name;
    expect_old_tree_whole();
  }
}

// These packages either unpack but lack a program that is executable and not a link, or do not
// unpack at all. cut short keeps the first 60 bytes of a valid gzip tarball. Each failure must
// contain its error_part.
TEST_F(InstallerTest, RefusesPackagesThatAreNotAnInstallTree) {
  struct Case {
    const char* name;
    std::string package;
    const char* error_part;
  } cases[] = {
      {"no program", make_tarball({{"resources/marker.txt", "new"}}), "no executable bin/tavo-rizo"},
      {"program not executable", make_tarball({{"bin/tavo-rizo", "new", TarEntry::kFile, 0644}}),
       "no executable bin/tavo-rizo"},
      {"program is a link", make_tarball({{"bin/real", "new", TarEntry::kFile, 0755},
                                          {"bin/tavo-rizo", "real", TarEntry::kSymlink}}),
       "no executable bin/tavo-rizo"},
      {"not a tarball", "plain bytes, not gzip", "cannot unpack"},
      {"cut short", make_install_package("new").substr(0, 60), "cannot unpack"},
      {"fifo", make_tarball({{"bin/tavo-rizo", "new", TarEntry::kFile, 0755}, {"resources/pipe", "", TarEntry::kFifo}}),
       "unsupported kind"},
  };
  for (auto& c : cases) {
    auto result = install_package(c.package, tree_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    // The tree is checked after every case, since a failure can come after staging has begun.
    expect_old_tree_whole();
  }
}

TEST_F(InstallerTest, AFailedSwapLeavesTheOldTreeInPlace) {
  InstallOptions options;
  // This stands in for the exchange call and reports EXDEV. install_package must return an error
  // carrying the errno text and number, and leave nothing behind.
  options.exchange_fn = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto result = install_package(make_install_package("new"), tree_, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Invalid cross-device link (os error 18)"), std::string::npos) << result.error();
  expect_old_tree_whole();
}

// A process killed just before or just after the exchange leaves one whole
// tree, old or new, and a staging folder that the next start or install
// removes.
TEST_F(InstallerTest, AnInstallKilledAtTheSwapLeavesAWholeTree) {
  for (bool exchanged : {false, true}) {
    SCOPED_TRACE(exchanged ? "killed after the exchange" : "killed before the exchange");
    // Each install runs in a forked child, so SIGKILL ends only the child and none of
    // install_package's own cleanup runs. If the child returned without reaching exchange_fn, it
    // would _exit and the WIFSIGNALED check below would fail.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallOptions options;
      // With exchanged true, a real RENAME_EXCHANGE swaps staging and tree before the kill.
      // Otherwise the process dies with the staging folder built but not yet swapped.
      options.exchange_fn = [exchanged](const char* staged, const char* tree) {
        if (exchanged) ::renameat2(AT_FDCWD, staged, AT_FDCWD, tree, RENAME_EXCHANGE);
        ::kill(::getpid(), SIGKILL);
        return -1;
      };
      (void)install_package(make_install_package("new"), tree_, options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A SIGKILL death proves exchange_fn was reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // After the exchange the tree path holds the new contents and the staging folder holds the old
    // ones. Before it, the reverse is true. Either way one whole tree stands at the path.
    EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), exchanged ? "new" : "old");
    EXPECT_EQ(::access((tree_ / "bin" / "tavo-rizo").c_str(), X_OK), 0);
    EXPECT_TRUE(check_install_tree(tree_).has_value());
    ASSERT_EQ(entries_beside().size(), 2u);
    // The staging folder is at index 1 because the names are sorted and the tree's name is a
    // prefix of the staging name.
    EXPECT_TRUE(entries_beside()[1].starts_with("tavo-rizo.update-")) << entries_beside()[1];
    remove_update_leftovers(tree_);
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
  }
  // The next install finds nothing in its way.
  ASSERT_TRUE(install_package(make_install_package("newer"), tree_).has_value());
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
}

TEST_F(InstallerTest, RemovesOnlyLeftoversThatAreProvablyOurs) {
  // Makes a folder that looks like an install tree: a bin folder plus the mark.
  auto marked = [](const fs::path& folder) {
    fs::create_directories(folder / "bin");
    ASSERT_TRUE(support::write_file(folder / kInstallMarkName, "installed"));
  };
  // These two have the expected suffix shape and a mark, and the expected list below shows they
  // are the only ones removed.
  marked(parent_ / "tavo-rizo.update-0123456789ab");
  marked(parent_ / "tavo-rizo.update-ffffffffffff");
  fs::create_directories(parent_ / "tavo-rizo.update-aaaaaaaaaaaa");  // no mark
  marked(parent_ / "tavo-rizo.update-123");                           // not our name
  marked(parent_ / "other.update-0123456789ab");
  marked(dir_ / "elsewhere");
  // This link is named like a staging folder but points at a marked folder outside the parent.
  // Both the link and its target must survive.
  fs::create_directory_symlink(dir_ / "elsewhere", parent_ / "tavo-rizo.update-bbbbbbbbbbbb");
  // A running install holds its staging folder.
  marked(parent_ / "tavo-rizo.update-cccccccccccc");
  // An exclusive flock on the folder stands for a running install holding its staging folder, and
  // the sweep must skip it.
  int held = ::open((parent_ / "tavo-rizo.update-cccccccccccc").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  remove_update_leftovers(tree_);
  EXPECT_EQ(entries_beside(),
            (std::vector<std::string>{"other.update-0123456789ab", "tavo-rizo", "tavo-rizo.update-123",
                                      "tavo-rizo.update-aaaaaaaaaaaa", "tavo-rizo.update-bbbbbbbbbbbb",
                                      "tavo-rizo.update-cccccccccccc"}));
  // The link was not followed: the folder it points to keeps its mark.
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / kInstallMarkName));

  ::close(held);
  // The next install clears what is no longer held.
  ASSERT_TRUE(install_package(make_install_package("new"), tree_).has_value());
  // The install runs the same sweep, and with the lock now released the folder is removed.
  EXPECT_FALSE(fs::exists(parent_ / "tavo-rizo.update-cccccccccccc"));
}

// Each case starts from a fresh tree and breaks the mark in one way. The install must then refuse
// without touching anything in the tree.
TEST_F(InstallerTest, ReplacesOnlyAMarkedFolder) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"no mark", [&] { fs::remove(tree_ / kInstallMarkName); }},
      {"a build folder", [&] {
         // This case has no mark but has build output, standing for a build folder.
         fs::remove(tree_ / kInstallMarkName);
         ASSERT_TRUE(support::write_file(tree_ / "CMakeCache.txt", "cache"));
       }},
      {"the mark is a folder", [&] {
         fs::remove(tree_ / kInstallMarkName);
         fs::create_directory(tree_ / kInstallMarkName);
       }},
      {"the mark is a link", [&] {
         // The link points at a regular file with the right contents, so only the fact that the
         // mark is itself a link can cause the refusal.
         ASSERT_TRUE(support::write_file(dir_ / "mark", "installed"));
         fs::remove(tree_ / kInstallMarkName);
         fs::create_symlink(dir_ / "mark", tree_ / kInstallMarkName);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all followed by SetUp rebuilds the tree, since the previous case's setup changed it.
    fs::remove_all(tree_);
    SetUp();
    c.setup();
    // A user file that a wrong replacement would delete.
    ASSERT_TRUE(support::write_file(tree_ / "resources" / "user-file", "keep"));
    auto result = install_package(make_install_package("new"), tree_);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("is not a folder the installer made"), std::string::npos) << result.error();
    EXPECT_EQ(support::read_file(tree_ / "bin" / "tavo-rizo").value_or(""), "old binary");
    EXPECT_EQ(support::read_file(tree_ / "resources" / "user-file").value_or(""), "keep");
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
  }
  // A link to a marked tree is not the tree.
  fs::remove_all(tree_);
  SetUp();
  // An install through a link to the marked tree must fail and leave the real tree as it was.
  fs::create_directory_symlink(tree_, parent_ / "link");
  EXPECT_FALSE(install_package(make_install_package("new"), parent_ / "link").has_value());
  EXPECT_EQ(support::read_file(tree_ / "bin" / "tavo-rizo").value_or(""), "old binary");
}

TEST_F(InstallerTest, MissingTreeIsAnError) {
  // The target does not exist, and besides failing, the install must create nothing in the parent.
  auto result = install_package(make_install_package("new"), parent_ / "absent");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
}

}  // namespace
}  // namespace app_updates
