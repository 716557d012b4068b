// A file cut short under its mapping: reads past its new end give zeros and
// mark the mapping, instead of ending the process.
#include "knowledge/mapping_guard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace knowledge {
namespace {

// Three pages of 'a' mapped, then the file cut to one page.
struct CutFile {
  CutFile() {
    page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(support::write_file_atomic(dir.path() / "f", std::string(3 * page, 'a'), 0600));
    fd.reset(::open((dir.path() / "f").c_str(), O_RDWR | O_CLOEXEC));
    mapped = static_cast<const char*>(::mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd.get(), 0));
  }
  ~CutFile() { ::munmap(const_cast<char*>(mapped), 3 * page); }
  void cut() { ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(page)), 0); }

  testing_support::TempDir dir;
  support::UniqueFd fd;
  size_t page = 0;
  const char* mapped = nullptr;
};

TEST(MappingGuard, PagesPastTheNewEndReadAsZerosAndMarkTheMapping) {
  CutFile file;
  auto guard = MappingGuard::guard(file.mapped, 3 * file.page);
  ASSERT_TRUE(guard);
  EXPECT_EQ(file.mapped[2 * file.page], 'a');
  EXPECT_FALSE(guard->damaged());
  file.cut();
  EXPECT_EQ(file.mapped[0], 'a');
  EXPECT_FALSE(guard->damaged());
  EXPECT_EQ(file.mapped[file.page + 7], '\0');
  EXPECT_TRUE(guard->damaged());
  EXPECT_EQ(file.mapped[3 * file.page - 1], '\0');

  // A guard given back frees its slot: another mapping is not marked.
  guard.reset();
  CutFile other;
  auto again = MappingGuard::guard(other.mapped, 3 * other.page);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->damaged());
}

TEST(MappingGuardDeathTest, ABusErrorOutsideAGuardedMappingStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CutFile guarded;
        auto guard = MappingGuard::guard(guarded.mapped, 3 * guarded.page);
        CutFile unguarded;
        unguarded.cut();
        volatile char c = unguarded.mapped[unguarded.page + 1];
        (void)c;
      },
      "");
}

}  // namespace
}  // namespace knowledge
