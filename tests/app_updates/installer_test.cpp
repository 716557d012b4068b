#include "app_updates/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  void SetUp() override {
    parent_ = dir_ / "opt";
    tree_ = parent_ / "tavo-rizo";
    fs::create_directories(tree_ / "bin");
    fs::create_directories(tree_ / "resources");
    ASSERT_TRUE(support::write_file(tree_ / "bin" / "tavo-rizo", "old binary", 0755));
    ASSERT_TRUE(support::write_file(tree_ / "resources" / "marker.txt", "old"));
  }

  std::vector<std::string> entries_beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  void expect_old_tree_whole() const {
    EXPECT_EQ(support::read_file(tree_ / "bin" / "tavo-rizo").value_or(""), "old binary");
    EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), "old");
    EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
  }

  testing_support::TempDir dir_;
  fs::path parent_;
  fs::path tree_;
};

TEST_F(InstallerTest, SwapsInTheNewTree) {
  ASSERT_TRUE(support::write_file(tree_ / "resources" / "only-old.txt", "x"));
  auto result = install_package(make_install_package("new"), tree_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(support::read_file(tree_ / "resources" / "marker.txt").value_or(""), "new");
  EXPECT_FALSE(fs::exists(tree_ / "resources" / "only-old.txt"));
  EXPECT_EQ(::access((tree_ / "bin" / "tavo-rizo").c_str(), X_OK), 0);
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});  // no backup or staging left
}

TEST_F(InstallerTest, AcceptsDotSlashNamesAndInsideLinks) {
  auto package = make_tarball({{"./bin/tavo-rizo", "new", TarEntry::kFile, 0755},
                               {"./resources/marker.txt", "new"},
                               {"resources/current", "marker.txt", TarEntry::kSymlink},
                               {"resources/up", "../bin/tavo-rizo", TarEntry::kSymlink},
                               {"resources/copy.txt", "resources/marker.txt", TarEntry::kHardlink}});
  auto result = install_package(package, tree_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(support::read_file(tree_ / "resources" / "current").value_or(""), "new");
  EXPECT_EQ(support::read_file(tree_ / "resources" / "up").value_or(""), "new");
  EXPECT_EQ(support::read_file(tree_ / "resources" / "copy.txt").value_or(""), "new");
}

TEST_F(InstallerTest, RefusesEntriesLeadingOutside) {
  std::string outside = (dir_ / "outside.txt").string();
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
      {"hard link to outside", {{"resources/hl", "../outside.txt", TarEntry::kHardlink}}},
      {"hard link absolute", {{"resources/hl", outside, TarEntry::kHardlink}}},
  };
  for (const auto& c : cases) {
    std::vector<TarEntry> entries = {{"bin/tavo-rizo", "new", TarEntry::kFile, 0755}, {"resources/marker.txt", "new"}};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto result = install_package(make_tarball(entries), tree_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find("cannot unpack the update package"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "outside.txt")) << c.name;
    expect_old_tree_whole();
  }
}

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
    expect_old_tree_whole();
  }
}

TEST_F(InstallerTest, AFailedSwapLeavesTheOldTreeInPlace) {
  for (int failing_call : {1, 2}) {
    int calls = 0;
    InstallOptions options;
    options.rename_fn = [&](const char* from, const char* to) {
      if (++calls == failing_call) {
        errno = EXDEV;
        return -1;
      }
      return ::rename(from, to);
    };
    auto result = install_package(make_install_package("new"), tree_, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("Invalid cross-device link (os error 18)"), std::string::npos) << result.error();
    expect_old_tree_whole();
  }
}

TEST_F(InstallerTest, NeverReplacesABuildFolder) {
  ASSERT_TRUE(support::write_file(tree_ / "CMakeCache.txt", "cache"));
  auto result = install_package(make_install_package("new"), tree_);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("is a build folder"), std::string::npos) << result.error();
  EXPECT_EQ(support::read_file(tree_ / "CMakeCache.txt").value_or(""), "cache");
  expect_old_tree_whole();
}

TEST_F(InstallerTest, MissingTreeIsAnError) {
  auto result = install_package(make_install_package("new"), parent_ / "absent");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(entries_beside(), std::vector<std::string>{"tavo-rizo"});
}

}  // namespace
}  // namespace app_updates
