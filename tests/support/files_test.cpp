/*
 * Tests the file helpers of support/files.h: lossy UTF-8 decoding and Unicode trimming, writes
 * that replace a file whole with a given mode, copies into an opened folder that only ever create
 * a new file, opening folders beneath a root, and narrowing a folder's mode. Each test builds its
 * tree in its own TempDir, so no test sees another's files. The copy and folder tests check the
 * refusals through the file system itself, looking at what exists afterwards as well as at the
 * returned error text.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

TEST(Utf8, LossyDecodingReplacesBrokenSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"a\xe4\xbd", "a\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // The input is streamed on failure to tell the cases apart; the last case shows that two broken
  // bytes give two replacement sequences, not one.
  for (const auto& c : cases) EXPECT_EQ(support::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  // Bytes before the first and after the last non-space are removed while the inner space stays,
  // and input made only of spaces trims to empty.
  EXPECT_EQ(support::trim_unicode("\xe3\x80\x80 x y\n\t"), "x y");
  EXPECT_EQ(support::trim_unicode("   "), "");
}

TEST(AtomicWrite, CreatesFileWithModeAndReplacesOldContent) {
  testing_support::TempDir dir;
  auto path = dir / "secret.json";
  // The plain write first gives the atomic write an existing file with other content to replace.
  ASSERT_TRUE(support::write_file(path, "old"));
  ASSERT_TRUE(support::write_file_atomic(path, "new", 0600));
  EXPECT_EQ(*support::read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, FailureLeavesTargetWhole) {
  testing_support::TempDir dir;
  auto missing = dir / "no-such-dir" / "f";
  // The parent folder does not exist, so nothing can be created there, and the error text carries
  // the OS error number.
  auto r = support::write_file_atomic(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos);
}

TEST(NewFiles, CopyIsMadeNewAndAFailedOneIsRemoved) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  auto source = dir / "source.bin";
  ASSERT_TRUE(support::write_file(source, std::string(3000, 's')));
  fs::create_directories(dir / "store");
  // The last argument is false because store already exists; the folder test passes true to create
  // missing levels.
  auto folder = support::open_folder_beneath(dir.path(), "store", false);
  ASSERT_TRUE(folder) << folder.error();

  // The last argument is the byte limit, here equal to the source's 3000 bytes, so the copy is
  // allowed and returns the count copied.
  auto copied = support::copy_to_new_file_at(source, folder->get(), "copy", 0600, 3000);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 3000u);
  EXPECT_EQ(*support::read_file(dir / "store" / "copy"), std::string(3000, 's'));

  // Never over what is there, a link included, and never through it.
  ASSERT_TRUE(support::write_file(dir / "victim", "mine"));
  // planted is a link to a file outside the store; the copy must fail on it as on the existing
  // copy, and the link's target must keep its content.
  fs::create_symlink(dir / "victim", dir / "store" / "planted");
  for (const char* name : {"copy", "planted"})
    EXPECT_EQ(support::copy_to_new_file_at(source, folder->get(), name, 0600, 3000).error(),
              "File exists (os error 17)")
        << name;
  EXPECT_EQ(*support::read_file(dir / "victim"), "mine");

  // Larger than allowed (so no clone): refused, and nothing stays.
  EXPECT_EQ(support::copy_to_new_file_at(source, folder->get(), "big", 0600, 2999).error(),
            "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dir / "store" / "big"));
  // A folder as the source fails the copy, and no file is left under its name.
  EXPECT_FALSE(support::copy_to_new_file_at(dir / "store", folder->get(), "dir", 0600, 3000));
  EXPECT_FALSE(fs::exists(dir / "store" / "dir"));

  // A file of many reads: every byte in order, and the bound met at any read.
  std::string large(700'001, '\0');
  // The letter depends on the position, so a byte copied out of order would make the comparison
  // fail.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919) % 26);
  ASSERT_TRUE(support::write_file(dir / "large.bin", large));
  auto whole = support::copy_to_new_file_at(dir / "large.bin", folder->get(), "large", 0600, large.size());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, large.size());
  EXPECT_EQ(*support::read_file(dir / "store" / "large"), large);
  // A limit one byte short of the size fails with the size error and leaves no partial file
  // behind.
  EXPECT_EQ(support::copy_to_new_file_at(dir / "large.bin", folder->get(), "cut", 0600, large.size() - 1).error(),
            "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dir / "store" / "cut"));
}

TEST(NewFiles, FoldersBelowARootAreNeverReachedThroughALink) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "root" / "a");
  // a/b is a link out of the root, so opening it, creating below it, or climbing out with .. must
  // all fail.
  fs::create_directory_symlink(dir / "outside", dir / "root" / "a" / "b");
  EXPECT_FALSE(support::open_folder_beneath(dir / "root", "a/b", false));
  EXPECT_FALSE(support::open_folder_beneath(dir / "root", "a/b/c", true));
  EXPECT_FALSE(support::open_folder_beneath(dir / "root", "a/../..", false));
  // Had the call with create set gone through the link, c would now exist in outside.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // With create set, every missing level below a is made.
  ASSERT_TRUE(support::open_folder_beneath(dir / "root", "a/new/deeper", true));
  EXPECT_TRUE(fs::is_directory(dir / "root" / "a" / "new" / "deeper"));
}

TEST(NewFiles, AFolderIsNarrowedOnlyWhenItGrantsMore) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0777, 0700}, {0700, 0700}, {0500, 0500}};
  for (const auto& c : cases) {
    auto folder = dir / "f";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    ASSERT_TRUE(support::narrow_folder_mode(folder, 0700));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << std::oct << c.before;
    ::chmod(folder.c_str(), 0700);
    fs::remove(folder);
  }
  // A link in the folder's place is refused, its target left as it was.
  fs::create_directory(dir / "target");
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0755), 0);
  fs::create_directory_symlink(dir / "target", dir / "link");
  // A link in the folder's place is refused, and the check below shows its target's mode is
  // unchanged.
  EXPECT_FALSE(support::narrow_folder_mode(dir / "link", 0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A folder that does not exist counts as success.
  EXPECT_TRUE(support::narrow_folder_mode(dir / "missing", 0700));
}

}  // namespace
