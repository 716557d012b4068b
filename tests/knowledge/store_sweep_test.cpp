// What killed or failed imports leave behind is cleared, and only that: a
// sweep before each import and once at start, and an import refused for a
// full disk that leaves the disk as it found it.
#include "knowledge/store_sweep.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "knowledge/knowledge_app_fixture.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeadId = "deadbeefdeadbeefdeadbeefdeadbeef";

class StoreSweepTest : public KnowledgeAppTest {
 protected:
  // The names in one of a library's folders.
  std::set<std::string> names_in(const std::string& library, const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / "libraries" / library / folder, ec))
      out.insert(entry.path().filename().string());
    return out;
  }

  // Files the store itself would name, recorded nowhere, plus files of other
  // names and a library the catalog does not know.
  void plant_leftovers(const std::string& library) {
    auto lib = root() / "libraries" / library;
    for (const auto& name : {fmt::format("files/{}-报告.pdf", kDeadId), fmt::format("content/{}.txt", kDeadId),
                             fmt::format("index/{}.json", kDeadId), fmt::format("content/{}.txt.tmp", kDeadId),
                             fmt::format("index/{}.json.tmp", kDeadId), std::string("files/user-note.md"),
                             std::string("content/readme"), std::string("index/0123.json")})
      std::ofstream(lib / name) << "left";
    fs::create_directories(lib / "files" / fmt::format("{}-folder", kDeadId));
    std::ofstream(root() / "catalog.json.tmp") << "{";
    auto unknown = root() / "libraries" / "ffffffffffffffffffffffffffffffff" / "files";
    fs::create_directories(unknown);
    std::ofstream(unknown / fmt::format("{}-x.txt", kDeadId)) << "left";
  }

  void expect_only_recorded_and_foreign(const std::string& library, const std::string& label) {
    std::set<std::string> files, content, index;
    for (const auto& s : catalog().sources) {
      files.insert(fs::path(s.storageRelPath).filename().string());
      if (s.contentRelPath) content.insert(fs::path(*s.contentRelPath).filename().string());
      if (s.indexRelPath) index.insert(fs::path(*s.indexRelPath).filename().string());
    }
    files.insert({"user-note.md", fmt::format("{}-folder", kDeadId)});
    content.insert("readme");
    index.insert("0123.json");
    EXPECT_EQ(names_in(library, "files"), files) << label;
    EXPECT_EQ(names_in(library, "content"), content) << label;
    EXPECT_EQ(names_in(library, "index"), index) << label;
    EXPECT_FALSE(fs::exists(root() / "catalog.json.tmp")) << label;
    EXPECT_TRUE(fs::exists(root() / "libraries" / "ffffffffffffffffffffffffffffffff" / "files" /
                           fmt::format("{}-x.txt", kDeadId)))
        << label;
  }
};

TEST_F(StoreSweepTest, AnImportFirstRemovesWhatNoRecordNames) {
  auto library = new_library();
  import_ok(library, {user_file("kept.md", "kept text")});
  plant_leftovers(library);

  auto result = import_ok(library, {user_file("new.md", "new text")});
  EXPECT_EQ(result.sources.size(), 2u);
  expect_only_recorded_and_foreign(library, "import");
  EXPECT_EQ(names_in(library, "files").size(), 4u);  // two copies, the note and the folder
}

TEST_F(StoreSweepTest, AtStartTheFolderIsNarrowedAndSweptUnlessAJobHoldsTheStore) {
  auto library = new_library();
  import_ok(library, {user_file("kept.md", "kept text")});
  plant_leftovers(library);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);

  {
    auto busy = try_lock_knowledge_jobs();
    ASSERT_TRUE(busy);
    tidy_knowledge_store_at_start(app_);
    // The job that holds the store may be writing exactly these.
    EXPECT_TRUE(fs::exists(root() / "libraries" / library / "content" / fmt::format("{}.txt.tmp", kDeadId)));
  }
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  tidy_knowledge_store_at_start(app_);
  expect_only_recorded_and_foreign(library, "start");

  // A catalog that cannot be read removes nothing.
  std::ofstream(root() / "libraries" / library / "content" / fmt::format("{}.txt", kDeadId)) << "left";
  std::ofstream(root() / "catalog.json") << "{";
  tidy_knowledge_store_at_start(app_);
  EXPECT_TRUE(fs::exists(root() / "libraries" / library / "content" / fmt::format("{}.txt", kDeadId)));
}

// The data folder on a small file system of its own.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={},mode=0755", size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  uint64_t free_bytes() const {
    struct statvfs st {};
    return ::statvfs(at_.c_str(), &st) == 0 ? st.f_bavail * st.f_frsize : 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(StoreSweepTest, AFullDiskRefusesTheImportLeavesNothingAndASmallerImportThenSucceeds) {
  SmallDisk disk(dir_ / "data", "512k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs privileges this run lacks";
  auto library = new_library();
  auto empty_disk = disk.free_bytes();

  // A copy that does not fit is removed at once; the import goes on.
  auto big = import_ok(library, {user_file("big.bin", std::string(600 * 1024, 'b'))});
  EXPECT_TRUE(big.sources.empty());
  ASSERT_EQ(big.warnings.size(), 1u);
  EXPECT_EQ(big.warnings[0], "复制 big.bin 失败: No space left on device (os error 28)");
  EXPECT_TRUE(names_in(library, "files").empty());

  // Enough copies to fill the disk: the catalog then cannot be saved.
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) many.push_back(user_file(fmt::format("f{:02}.bin", i), std::string(12 * 1024, 'x')));
  auto refused = import_sources(app_, library, many);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("保存知识库目录失败: No space left on device")) << refused.error();
  EXPECT_TRUE(names_in(library, "files").empty());
  EXPECT_TRUE(catalog().sources.empty());
  EXPECT_FALSE(fs::exists(root() / "catalog.json.tmp"));
  EXPECT_GE(disk.free_bytes() + 8192, empty_disk);

  auto smaller = import_ok(library, {many[0], many[1], user_file("notes.md", "# 笔记\n正文")});
  EXPECT_EQ(smaller.sources.size(), 3u);
  EXPECT_TRUE(smaller.warnings.empty());
  EXPECT_EQ(names_in(library, "files").size(), 3u);
}

}  // namespace
}  // namespace knowledge
