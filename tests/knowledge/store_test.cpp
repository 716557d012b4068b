/*
 * Tests the knowledge store's folder and its catalog. The cases cover creating the private root,
 * loading the catalog, the one-time migration of a legacy index.json, upgrades of old catalog
 * versions, saving by writing a temporary file and renaming it, writers that must not follow
 * planted links, and resolving relative store paths. Most cases use StoreTest, which gives each
 * test a fresh temporary folder as the store root, with helpers to write and read files there. The
 * cases expect load_catalog to read catalog.json whenever it exists and to fall back to index.json
 * only when it does not.
 */
#include "knowledge/store.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "knowledge/catalog_format.h"
#include "knowledge/chunk_index.h"
#include "knowledge/source_text_file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // dir_ is declared before store_, so the temporary folder exists by the time store_ is built
  // from its path; swapping the two fields would hand store_ a path that is not yet initialized.
  StoreTest() : store_(dir_.path()) {}
  // Binary mode puts the text on disk byte for byte, which lets contents() compare it exactly
  // later.
  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // An unreadable or absent file reads as "<missing>", so a comparison fails with a visible value
  // instead of throwing.
  std::string contents(const std::string& name) { return support::read_file(dir_ / name).value_or("<missing>"); }

  testing_support::TempDir dir_;
  KnowledgeStore store_;
};

// A complete catalog with one library "l" and empty sources and cards, in which only the version
// varies: 1 is upgraded to 3 and 7 is kept as written.
std::string catalog_with_version(uint64_t version) {
  return R"({"version":)" + std::to_string(version) +
         R"(,"libraries":[{"id":"l","name":"n","description":"d","storage":"local","createdAt":1,"updatedAt":2}],)"
         R"("sources":[],"cards":[]})";
}

// One entry of the legacy index array; migration turns storedName into files/<id>-x.txt and keeps
// sourcePath as /old/<id>.
std::string legacy_doc(const std::string& id, uint64_t created, const std::string& status) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(.txt","extension":"txt","sizeBytes":5,"charCount":4,)"
         R"("status":")" + status + R"(","summary":"s","createdAt":)" + std::to_string(created) +
         R"(,"sourcePath":"/old/)" + id + R"(","storedName":")" + id + R"(-x.txt"})";
}

// The root is "knowledge" under the given data folder, with libraries inside and mode 0700;
// nullopt fails with the cannot-locate text, and a regular file at the data path fails creation.
TEST(KnowledgeRootDir, CreatesAPrivateFolderWithLibraries) {
  testing_support::TempDir dir;
  auto root = knowledge_root_dir(dir / "data");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, dir / "data" / "knowledge");
  EXPECT_TRUE(fs::is_directory(*root / "libraries"));
  struct stat st;
  ASSERT_EQ(::stat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(knowledge_root_dir(dir / "data")) << "an existing folder is no failure";

  auto unknown = knowledge_root_dir(std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("无法定位本地知识库目录: "));

  std::ofstream(dir / "blocked") << "x";
  auto blocked = knowledge_root_dir(dir / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建本地知识库目录失败: ")) << blocked.error();
}

// An empty store and an empty legacy array both give the default Catalog; neither writes
// catalog.json, and index.json keeps its exact bytes, spaces included.
TEST_F(StoreTest, EmptyFolderAndEmptyLegacyIndexGiveTheEmptyCatalogWithoutWriting) {
  EXPECT_EQ(load_catalog(store_).value(), Catalog{});
  EXPECT_FALSE(fs::exists(dir_ / "catalog.json"));

  put("index.json", " [] ");
  EXPECT_EQ(load_catalog(store_).value(), Catalog{});
  EXPECT_FALSE(fs::exists(dir_ / "catalog.json"));
  EXPECT_EQ(contents("index.json"), " [] ");
}

// The two legacy entries become sources of one new library. Its createdAt is the smaller entry
// time (500 and 100 give 100), and the ids are kept. Here the ready entry gets content/doc-a.txt,
// while the needs-ocr entry gets no contentRelPath; neither has an index or any chunks.
TEST_F(StoreTest, LegacyIndexMigratesOnceIntoOneLibrary) {
  const std::string legacy = "[" + legacy_doc("doc-a", 500, "ready") + "," + legacy_doc("doc-b", 100, "needs-ocr") + "]";
  put("index.json", legacy);
  auto catalog = load_catalog(store_);
  ASSERT_TRUE(catalog) << catalog.error();

  ASSERT_EQ(catalog->libraries.size(), 1u);
  const auto& lib = catalog->libraries[0];
  EXPECT_EQ(lib.name, "我的知识库");
  EXPECT_EQ(lib.description, "从旧版 Tavo Rizo 自动迁移的本地材料");
  EXPECT_EQ(lib.createdAt, 100u);
  EXPECT_GT(lib.updatedAt, 1700000000u);
  EXPECT_EQ(lib.id.size(), 32u);
  ASSERT_EQ(catalog->sources.size(), 2u);
  const auto& a = catalog->sources[0];
  const auto& b = catalog->sources[1];
  EXPECT_EQ(a.id, "doc-a");
  EXPECT_EQ(a.libraryId, lib.id);
  EXPECT_EQ(a.parseMethod, "旧版文本提取");
  EXPECT_EQ(a.storageRelPath, "files/doc-a-x.txt");
  EXPECT_EQ(a.contentRelPath, "content/doc-a.txt");
  EXPECT_EQ(a.indexRelPath, std::nullopt);
  EXPECT_EQ(a.chunkCount, 0u);
  EXPECT_EQ(a.sizeBytes, 5u);
  EXPECT_EQ(a.sourcePath, "/old/doc-a");
  EXPECT_EQ(b.id, "doc-b");
  EXPECT_EQ(b.status, "needs-ocr");
  EXPECT_EQ(b.contentRelPath, std::nullopt);

  // The written catalog.json is exactly what catalog_file_text makes of the returned catalog, and
  // index.json stays in place untouched.
  EXPECT_EQ(contents("catalog.json"), catalog_file_text(*catalog).value());
  EXPECT_EQ(contents("index.json"), legacy);
  // Once the catalog exists the legacy index is not read again.
  put("index.json", "not json");
  EXPECT_EQ(load_catalog(store_).value(), *catalog);
}

// Six loads race on a store that has only the legacy index; all must report the same library id,
// so the racing loads cannot each produce a migration of their own.
TEST_F(StoreTest, LoadsStartedTogetherMigrateOnce) {
  put("index.json", "[" + legacy_doc("doc-a", 1, "ready") + "]");
  std::vector<Catalog> results(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element through the reference, and every thread is joined
  // before the results are read.
  for (auto& r : results) threads.emplace_back([&] { r = load_catalog(store_).value(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.libraries.at(0).id, results[0].libraries.at(0).id);
}

// Version 1 is upgraded to 3 and written back. Version 7, newer than 3, is loaded as it is, its
// file is not rewritten, and saving it keeps 7 instead of lowering it.
TEST_F(StoreTest, OldVersionsAreUpgradedAndNewerOnesKept) {
  put("catalog.json", catalog_with_version(1));
  auto upgraded = load_catalog(store_);
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_EQ(upgraded->version, 3u);
  EXPECT_EQ(upgraded->libraries.at(0).id, "l");
  EXPECT_EQ(contents("catalog.json"), catalog_file_text(*upgraded).value());

  put("catalog.json", catalog_with_version(7));
  auto newer = load_catalog(store_);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(newer->version, 7u);
  EXPECT_EQ(contents("catalog.json"), catalog_with_version(7)) << "a current version is not rewritten";
  ASSERT_TRUE(save_catalog(store_, *newer));
  EXPECT_EQ(parse_catalog(contents("catalog.json"))->version, 7u);
}

// An existing catalog.json beats index.json. A catalog missing cards fails the same way on both
// loads, because a failed load changes nothing on disk.
TEST_F(StoreTest, CatalogWinsOverLegacyIndexEvenWhenDamaged) {
  put("index.json", "[" + legacy_doc("doc-a", 1, "ready") + "]");
  put("catalog.json", catalog_with_version(3));
  EXPECT_EQ(load_catalog(store_).value().libraries.at(0).id, "l");

  put("catalog.json", R"({"version":3,"libraries":[],"sources":[]})");
  for (int i = 0; i < 2; ++i) {
    auto damaged = load_catalog(store_);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "知识库目录损坏: missing field `cards`");
  }
  EXPECT_EQ(contents("catalog.json"), R"({"version":3,"libraries":[],"sources":[]})") << "never repaired or replaced";
}

// A broken legacy index fails with the legacy-damaged prefix and writes no catalog; a folder named
// catalog.json fails at the read step.
TEST_F(StoreTest, LoadFailuresCarryTheirTexts) {
  put("index.json", "[{]");
  auto legacy = load_catalog(store_);
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(legacy.error().starts_with("旧知识库索引损坏: ")) << legacy.error();
  EXPECT_FALSE(fs::exists(dir_ / "catalog.json"));

  fs::create_directory(dir_ / "catalog.json");
  auto folder = load_catalog(store_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取知识库目录失败: ")) << folder.error();
}

// A save followed by a load round-trips and leaves no .tmp file. A non-empty folder in the
// catalog's place fails at the rename with the commit prefix, and its temporary file is removed. A
// store whose root is absent fails at the write with the save prefix.
TEST_F(StoreTest, SaveReplacesTheCatalogAndAFailedRenameKeepsTheOldAndNoTemporaryFile) {
  Catalog c;
  c.libraries.push_back(KnowledgeLibrary{.id = "x", .name = "n", .description = "", .storage = "local",
                                         .vyraSpaceId = std::nullopt, .createdAt = 1, .updatedAt = 1});
  ASSERT_TRUE(save_catalog(store_, c));
  EXPECT_EQ(load_catalog(store_).value(), c);
  EXPECT_TRUE(contents("catalog.json").ends_with("}"));
  EXPECT_FALSE(fs::exists(dir_ / "catalog.json.tmp"));

  // A non-empty folder in the catalog's place makes the rename fail.
  fs::remove(dir_ / "catalog.json");
  fs::create_directories(dir_ / "catalog.json" / "keep");
  auto failed = save_catalog(store_, c);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("提交知识库目录失败: ")) << failed.error();
  // Nothing half-done is left beside it.
  EXPECT_FALSE(fs::exists(dir_ / "catalog.json.tmp"));
  // The keep entry shows that the failed save left the folder it could not replace as it was.
  EXPECT_TRUE(fs::exists(dir_ / "catalog.json" / "keep"));

  KnowledgeStore missing(dir_ / "absent");
  auto unwritable = save_catalog(missing, c);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("保存知识库目录失败: ")) << unwritable.error();
}

// Links planted at the temporary names or in place of a library's folder:
// every writer makes its file new inside the store and nothing outside is
// touched.
TEST_F(StoreTest, NoWriteGoesThroughAPlantedLink) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto outside = dir_ / "outside";
  fs::create_directories(outside);
  // A separate store under dir_/knowledge keeps the outside folder beside the store root rather
  // than inside it.
  KnowledgeStore store(dir_ / "knowledge");
  fs::create_directories(store.root());
  Catalog catalog;
  catalog.libraries.push_back(KnowledgeLibrary{.id = "l", .name = "n", .description = "", .storage = "local",
                                               .vyraSpaceId = std::nullopt, .createdAt = 1, .updatedAt = 1});
  auto source_in = [&](const std::string& library) {
    KnowledgeSource s;
    s.id = id;
    s.libraryId = library;
    s.name = "a.txt";
    return s;
  };
  // folder is relative to the library, except that an empty folder means the store root, which the
  // catalog uses; write takes the library id.
  struct Writer {
    const char* name;
    std::string folder;  // below the store
    std::string target;  // in the folder
    std::function<support::Status(const std::string& library)> write;
  } writers[] = {
      {"catalog", "", "catalog.json", [&](const std::string&) { return save_catalog(store, catalog); }},
      {"content", "content", id + ".txt",
       [&](const std::string& library) {
         return replace_store_file(store, "libraries/" + library + "/content/" + id + ".txt", "extracted text");
       }},
      {"index", "index", id + ".json",
       [&](const std::string& library) -> support::Status {
         // The chunk index result is reduced to a Status, and its value is dropped.
         auto written = write_chunk_index(store, source_in(library), "extracted text");
         if (!written) return support::fail(written.error());
         return {};
       }},
  };
  for (const auto& w : writers) {
    // Each writer meets both link kinds at target.tmp. Afterwards the victim's text is unchanged,
    // the target is a plain file, and the temporary name is gone.
    for (bool hard : {false, true}) {
      std::string label = std::string(w.name) + (hard ? " hard link" : " symbolic link");
      auto folder = w.folder.empty() ? store.root() : store.root() / "libraries" / "l" / w.folder;
      fs::create_directories(folder);
      auto victim = outside / (std::string(w.name) + (hard ? "-hard" : "-soft"));
      std::ofstream(victim) << "the user's own file";
      auto temp = folder / (w.target + ".tmp");
      if (hard)
        fs::create_hard_link(victim, temp);
      else
        fs::create_symlink(victim, temp);

      auto written = w.write("l");
      ASSERT_TRUE(written) << label << ": " << written.error();
      EXPECT_EQ(support::read_file(victim).value(), "the user's own file") << label;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / w.target))) << label;
      // symlink_status counts a link as existing even when it dangles, so a leftover link fails
      // this check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << label;
      // Removing the target lets the next pass start with no file at that name.
      fs::remove(folder / w.target);
    }
    // The catalog lives at the store root and has no library folder to replace with a link.
    if (w.folder.empty()) continue;
    // A library folder that is a link leading out of the store.
    auto elsewhere = outside / (std::string(w.name) + "-folder");
    fs::create_directories(elsewhere);
    // Library "k" has its content or index folder as a link to a folder outside; the write must
    // fail and leave that folder empty.
    fs::create_directories(store.root() / "libraries" / "k");
    fs::create_directory_symlink(elsewhere, store.root() / "libraries" / "k" / w.folder);
    EXPECT_FALSE(w.write("k")) << w.name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << w.name;
  }
}

// Relative paths are joined under the root, with "." segments, empty segments and a trailing slash
// dropped; "" gives the root itself. Absolute paths, a leading "./", a bare "." and any ".."
// segment are refused with one text, while "..name" is an ordinary name.
TEST(ResolveStorePath, Table) {
  KnowledgeStore store("/data/knowledge");
  struct Case {
    const char* relative;
    const char* resolved;  // nullptr: refused
  } cases[] = {
      {"", "/data/knowledge"},
      {"catalog.json", "/data/knowledge/catalog.json"},
      {"libraries/l/index/s.json", "/data/knowledge/libraries/l/index/s.json"},
      {"a/./b", "/data/knowledge/a/b"},
      {"a//b/", "/data/knowledge/a/b"},
      {"a/.", "/data/knowledge/a"},
      {"files/..name", "/data/knowledge/files/..name"},
      {"/etc/passwd", nullptr},
      {"./a", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/../b", nullptr},
      {"a/..", nullptr},
      {"libraries/l/../../../x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_store_path(store, c.relative);
    if (c.resolved) {
      ASSERT_TRUE(r) << c.relative;
      EXPECT_EQ(r->string(), c.resolved) << c.relative;
    } else {
      ASSERT_FALSE(r) << c.relative;
      EXPECT_EQ(r.error(), "知识库目录包含不安全的文件位置") << c.relative;
    }
  }
  // A string with an embedded NUL is refused, since system calls would stop reading the path at
  // that byte.
  EXPECT_FALSE(resolve_store_path(store, std::string_view("a\0b", 3))) << "a NUL would cut the path";
}

}  // namespace
}  // namespace knowledge
