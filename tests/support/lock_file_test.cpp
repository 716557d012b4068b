/*
 * Exercises take_file_lock, which takes an exclusive lock on a file named relative to an open
 * folder descriptor and answers either a FileLock or a LockHeld that says whether another user
 * owns the file. LockFolder gives each case a fresh temporary folder, that folder's descriptor and
 * a file outside it that must stay untouched. Cases plant something at the lock's name, take the
 * lock, then check that a regular file owned by the effective user stands there, that no link was
 * followed, and that a second take sees the lock held.
 */
#include "support/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using support::FileLock;
using support::LockHeld;
using support::LockWait;

// Only a root process can chown a file to this uid, so the cases that use it are skipped
// otherwise.
constexpr uid_t kOtherUser = 4242;

struct LockFolder {
  testing_support::TempDir tmp;
  fs::path folder = tmp / "data";
  fs::path outside = tmp / "outside.txt";
  support::UniqueFd fd;

  LockFolder() {
    fs::create_directories(folder);
    std::ofstream(outside) << "keep";
    // take resolves "a.lock" through this descriptor, so the folder must be opened before any case
    // plants anything.
    fd = support::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  fs::path lock() const { return folder / "a.lock"; }
  auto take(LockWait wait = LockWait::No) { return support::take_file_lock(fd.get(), "a.lock", wait); }
  // Another holder of the file at the lock's name: its own open file.
  support::UniqueFd hold() {
    // A separate open file description takes the flock, so it conflicts with the taker as another
    // process would; the lock lasts while the returned descriptor lives.
    support::UniqueFd held(::open(lock().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    return held;
  }
};

void other_users_file(const fs::path& path) {
  std::ofstream(path) << "";
  // A failed ASSERT here only leaves this helper, so the calling case goes on with whatever is at
  // the path.
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
}

TEST(FileLock, WhatIsNotOurOwnRegularFileIsReplacedNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(LockFolder&)> plant;
    bool needs_root = false;
  } cases[] = {
      {"nothing there", [](LockFolder&) {}},
      {"our own file", [](LockFolder& f) { std::ofstream(f.lock()) << "x"; }},
      {"a link to a file elsewhere", [](LockFolder& f) { fs::create_symlink(f.outside, f.lock()); }},
      {"a dangling link", [](LockFolder& f) { fs::create_symlink(f.tmp / "gone", f.lock()); }},
      {"an empty folder", [](LockFolder& f) { fs::create_directory(f.lock()); }},
      {"a named pipe", [](LockFolder& f) { ASSERT_EQ(::mkfifo(f.lock().c_str(), 0600), 0); }},
      {"another user's file", [](LockFolder& f) { other_users_file(f.lock()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need root are skipped one by one, so the rest still run without it.
    if (c.needs_root && ::geteuid() != 0) continue;
    LockFolder f;
    c.plant(f);
    auto taken = f.take();
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(std::holds_alternative<FileLock>(*taken));
    struct stat st {};
    ASSERT_EQ(::lstat(f.lock().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The outside file still holds its four bytes of "keep", so a link to it was replaced rather
    // than written through.
    EXPECT_EQ(fs::file_size(f.outside), 4u);
    // A dangling link's target must not have been created by following the link.
    EXPECT_FALSE(fs::exists(f.tmp / "gone"));
    // Held: a second taker finds it so.
    auto second = f.take();
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(std::get<LockHeld>(*second).other_user);
    // Nothing of the replacement is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.folder), {}), 1);
  }
}

TEST(FileLock, AHeldFileOfAnotherUserIsNeitherReplacedNorWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  LockFolder f;
  other_users_file(f.lock());
  auto holder = f.hold();
  // Even LockWait::Yes must return at once with other_user set instead of blocking on the
  // still-held flock.
  for (auto wait : {LockWait::No, LockWait::Yes}) {
    auto taken = f.take(wait);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(std::get<LockHeld>(*taken).other_user);
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.lock().c_str(), &st), 0);
  // The file still belongs to the other user, so it was neither replaced nor chowned.
  EXPECT_EQ(st.st_uid, kOtherUser);
}

TEST(FileLock, AWaitingTakerGetsTheLockWhenItsHolderLetsGo) {
  LockFolder f;
  auto first = f.take();
  ASSERT_TRUE(first && std::holds_alternative<FileLock>(*first));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Putting LockHeld into the variant destroys the FileLock and so releases the lock about 100
    // ms after the second take starts waiting.
    first->emplace<LockHeld>();
  });
  auto second = f.take(LockWait::Yes);
  // The thread is joined before the ASSERT, because a failed ASSERT would return and destroy a
  // joinable thread.
  release.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<FileLock>(*second));
}

TEST(FileLock, AFolderWithContentIsAnErrorNotEmptied) {
  LockFolder f;
  // Unlike the empty folder case, a folder with content at the lock's name makes the take fail and
  // is left as it is.
  fs::create_directories(f.lock() / "inside");
  auto taken = f.take();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(fs::exists(f.lock() / "inside"));
}

}  // namespace
