#include "platform/api/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

class SingleInstance : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "share" / "com.tavowork.mac"; }
  testing_support::TempDir tmp_;
};

TEST_F(SingleInstance, TheFirstStartRunsAndALaterOneHandsOverToIt) {
  auto first = platform::claim_single_instance(data());
  ASSERT_TRUE(first) << first.error();
  auto* runs = std::get_if<platform::RunsHere>(&*first);
  ASSERT_NE(runs, nullptr);
  ASSERT_GE(runs->claim.listener(), 0);
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "instance.lock"), 0600u);
  EXPECT_EQ(mode_of(data() / "instance.sock") & 0777, 0600u);
  EXPECT_FALSE(platform::accept_handover(runs->claim.listener()));  // nobody asked yet

  // The lock belongs to an open file, so a second claim in this process stands for a second start.
  auto second = platform::claim_single_instance(data());
  ASSERT_TRUE(second) << second.error();
  auto* elsewhere = std::get_if<platform::RunsElsewhere>(&*second);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_TRUE(elsewhere->handed_over);
  EXPECT_TRUE(platform::accept_handover(runs->claim.listener()));
}

TEST_F(SingleInstance, TheLockEndsWithItsHolderAndALeftSocketIsReplaced) {
  {
    auto first = platform::claim_single_instance(data());
    ASSERT_TRUE(first && std::holds_alternative<platform::RunsHere>(*first));
  }
  // The socket file of the copy that ended is still there.
  ASSERT_TRUE(fs::exists(fs::symlink_status(data() / "instance.sock")));
  auto next = platform::claim_single_instance(data());
  ASSERT_TRUE(next) << next.error();
  auto* runs = std::get_if<platform::RunsHere>(&*next);
  ASSERT_NE(runs, nullptr);
  auto later = platform::claim_single_instance(data());
  ASSERT_TRUE(later && std::get<platform::RunsElsewhere>(*later).handed_over);
  EXPECT_TRUE(platform::accept_handover(runs->claim.listener()));
}

TEST_F(SingleInstance, APlantedLinkIsReplacedNotFollowed) {
  fs::create_directories(data());
  fs::path target = tmp_.path() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, data() / "instance.lock");
  auto claimed = platform::claim_single_instance(data());
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<platform::RunsHere>(*claimed));
  EXPECT_EQ(fs::file_size(target), 4u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data() / "instance.lock")));
  EXPECT_EQ(mode_of(data() / "instance.lock"), 0600u);
}

TEST_F(SingleInstance, ALockHeldByAnotherUserIsAnErrorNotAHandOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  fs::create_directories(data());
  auto lock = data() / "instance.lock";
  std::ofstream(lock) << "";
  ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
  int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto claimed = platform::claim_single_instance(data());
  ::close(held);
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().find("held by a process of another user"), std::string::npos) << claimed.error();
  EXPECT_FALSE(fs::exists(data() / "instance.sock"));
}

}  // namespace
