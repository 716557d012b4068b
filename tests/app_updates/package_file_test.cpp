#include "app_updates/package_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace app_updates {
namespace {

namespace fs = std::filesystem;

std::string read_all(const PackageFile& file) {
  std::string out;
  char buffer[777];
  while (true) {
    auto n = file.read_at(out.size(), buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// The package goes to a file that has no name, so nothing is ever left
// behind; it reads back whole, also between appends.
TEST(PackageFile, StoresChunksInAnUnnamedFile) {
  testing_support::TempDir dir;
  for (const fs::path& folder : {dir.path(), dir / "absent"}) {  // the second falls back to the temp folder
    SCOPED_TRACE(folder.string());
    auto file = PackageFile::create(folder);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(read_all(*file), "");
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      std::string chunk(1000 + i, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(file->append(chunk));
      expected += chunk;
      if (i == 50) {
        EXPECT_EQ(read_all(*file), expected);
      }
    }
    EXPECT_EQ(file->size(), expected.size());
    EXPECT_EQ(read_all(*file), expected);
    PackageFile moved = std::move(*file);
    EXPECT_EQ(read_all(moved), expected);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace app_updates
