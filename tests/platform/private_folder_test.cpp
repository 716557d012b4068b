// Where the app keeps what its data folder cannot hold: a fresh folder of its
// own that nobody else can enter, plant or swap.
#include "platform/api/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(PrivateFolderParents, RuntimeFolderFirstThenTheTemporaryOne) {
  struct Case {
    const char* runtime;
    const char* tmp;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", {"/run/user/1000", "/var/tmp"}},
      {nullptr, nullptr, {"/tmp"}},
      {"", "", {"/tmp"}},
      {"/run/user/1000", nullptr, {"/run/user/1000", "/tmp"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& parent : private_folder_parents(c.runtime, c.tmp)) got.push_back(parent.path.string());
    EXPECT_EQ(got, c.expected) << (c.runtime ? c.runtime : "(unset)");
  }
}

TEST(MakePrivateFolder, MadeFreshAndPrivateOnlyWhereNobodyElseCanSwapIt) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto folder_with = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(dir / name);
    fs::permissions(dir / name, mode);
    return dir / name;
  };
  const auto all = fs::perms::all;
  struct Case {
    std::string name;
    fs::path parent;
    bool made;
  };
  const Case cases[] = {
      {"own folder", folder_with("own", fs::perms::owner_all), true},
      {"shared with the sticky bit, as /tmp", folder_with("sticky", all | fs::perms::sticky_bit), true},
      {"writable by all without the sticky bit", folder_with("open", all), false},
      {"writable by the group without the sticky bit", folder_with("group", fs::perms::owner_all | fs::perms::group_all),
       false},
      {"missing", dir / "missing", false},
      {"a file", dir / "file", false},
      {"relative", "relative/folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_private_folder(c.parent, "tavo-test-rules");
    ASSERT_EQ(made.has_value(), c.made) << (made ? made->string() : made.error());
    if (!made) {
      EXPECT_FALSE(made.error().empty());
      continue;
    }
    EXPECT_EQ(made->parent_path(), c.parent);
    EXPECT_TRUE(made->filename().string().starts_with("tavo-test-rules-")) << *made;
    struct stat st {};
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(*made));
    // Each one new: never a name made before, nor one someone planted.
    auto again = make_private_folder(c.parent, "tavo-test-rules");
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *made);
  }
}

TEST(MakePrivateFolder, RefusesAFolderOfAnotherUser) {
  TempDir dir;
  fs::create_directory(dir / "theirs");
  fs::permissions(dir / "theirs", fs::perms::owner_all);
  if (::geteuid() != 0 || ::chown((dir / "theirs").c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "only root can give a folder to another user";
  auto made = make_private_folder(dir / "theirs", "tavo-test-rules");
  EXPECT_FALSE(made) << *made;
}

}  // namespace
}  // namespace platform
