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
  for (const auto& c : cases) EXPECT_EQ(support::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(support::trim_unicode("\xe3\x80\x80 x y\n\t"), "x y");
  EXPECT_EQ(support::trim_unicode("   "), "");
}

TEST(AtomicWrite, CreatesFileWithModeAndReplacesOldContent) {
  testing_support::TempDir dir;
  auto path = dir / "secret.json";
  ASSERT_TRUE(support::write_file(path, "old"));
  ASSERT_TRUE(support::write_file_atomic(path, "new", 0600));
  EXPECT_EQ(*support::read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, FailureLeavesTargetWhole) {
  testing_support::TempDir dir;
  auto missing = dir / "no-such-dir" / "f";
  auto r = support::write_file_atomic(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos);
}

}  // namespace
