/*
 * Tests writing and loading the per-source chunk index through the folder fixture's store. A
 * source's chunks go to libraries/<library>/index/<source>.json as compact version 2 JSON, with no
 * .tmp file left behind. load_source_chunks returns the stored chunks when a version 2 index is
 * present. Otherwise it chunks the source's content text again without rewriting the index. A
 * damaged index, unsafe paths and read failures each give their own error prefix.
 */
#include "knowledge/chunk_index.h"

#include <functional>

#include <gtest/gtest.h>

#include "knowledge/chunker.h"
#include "knowledge_fixture.h"
#include "support/files.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

using ChunkIndexTest = KnowledgeFolderTest;

TEST_F(ChunkIndexTest, WritesACompactIndexAndReadsItBack) {
  Catalog catalog;
  // The page marker sets page 2 for both chunks, and the heading starts a second chunk carrying
  // its section. Ids count from 0001 while ordinals count from 0.
  auto s = add_source(catalog, "src1", "lib1", "--- 第 2 页 ---\n\"引号\"\tx\n## 节\ny");
  EXPECT_EQ(s.indexRelPath, "libraries/lib1/index/src1.json");
  EXPECT_EQ(s.chunkCount, 2u);
  EXPECT_EQ(support::read_file(dir_ / "libraries/lib1/index/src1.json").value(),
            R"({"version":2,"sourceId":"src1","chunks":[)"
            R"({"id":"src1-v2-0001","sourceId":"src1","sourceName":"src1.txt","ordinal":0,"text":"\"引号\"\tx","page":2,"section":null},)"
            R"({"id":"src1-v2-0002","sourceId":"src1","sourceName":"src1.txt","ordinal":1,"text":"## 节\ny","page":2,"section":"节"}]})");
  EXPECT_FALSE(fs::exists(dir_ / "libraries/lib1/index/src1.json.tmp"));

  // The stored chunks are given as stored, even after the text changed.
  put(*s.contentRelPath, "other text");
  auto chunks = load_source_chunks(store_, s);
  ASSERT_TRUE(chunks) << chunks.error();
  EXPECT_EQ(*chunks, chunk_source_text(s, "--- 第 2 页 ---\n\"引号\"\tx\n## 节\ny"));
}

// A text holding only a page marker and blank lines yields no chunks, yet an index with an empty
// chunks array is still written.
TEST_F(ChunkIndexTest, TextWithoutChunksWritesAnEmptyIndex) {
  Catalog catalog;
  auto s = add_source(catalog, "s", "l", "\n--- 第 1 页 ---\n  \n");
  EXPECT_EQ(s.chunkCount, 0u);
  EXPECT_EQ(support::read_file(dir_ / "libraries/l/index/s.json").value(),
            R"({"version":2,"sourceId":"s","chunks":[]})");
  EXPECT_TRUE(load_source_chunks(store_, s).value().empty());
}

// A missing file and a version 1 index both fall back to chunking the content, and so does a
// source with no index path.
TEST_F(ChunkIndexTest, OtherVersionsAndMissingIndexesFallBackToTheText) {
  Catalog catalog;
  auto s = add_source(catalog, "s", "l", "fresh text", /*indexed=*/false);
  s.indexRelPath = "libraries/l/index/s.json";
  EXPECT_EQ(load_source_chunks(store_, s).value().at(0).text, "fresh text") << "no file there";

  const std::string v1 = R"({"version":1,"sourceId":"s","chunks":[]})";
  put(*s.indexRelPath, v1);
  EXPECT_EQ(load_source_chunks(store_, s).value().at(0).text, "fresh text");
  EXPECT_EQ(support::read_file(dir_ / *s.indexRelPath).value(), v1) << "never rewritten by a load";

  s.indexRelPath.reset();
  EXPECT_EQ(load_source_chunks(store_, s).value().at(0).id, "s-v2-0001");
}

// Each case changes a copy of a good source and checks how its error begins. A version 2 index
// that fails to parse is an error, not a fallback. Paths climbing out of the folder and absolute
// paths are refused as unsafe.
TEST_F(ChunkIndexTest, FailuresCarryTheirTexts) {
  Catalog catalog;
  auto s = add_source(catalog, "s", "l", "text");
  struct Case {
    const char* name;
    std::function<void(KnowledgeSource&)> change;
    const char* error_start;
  } cases[] = {
      {"damaged index does not fall back", [&](KnowledgeSource& x) { put(*x.indexRelPath, "{\"version\":2,"); },
       "知识索引损坏: "},
      {"duplicate key in a chunk",
       [&](KnowledgeSource& x) {
         put(*x.indexRelPath, R"({"version":2,"sourceId":"s","chunks":[{"id":"a","id":"b"}]})");
       },
       "知识索引损坏: duplicate field `id`"},
      {"index path is a folder", [&](KnowledgeSource& x) { x.indexRelPath = "libraries"; }, "读取知识索引失败: "},
      {"unsafe index path", [](KnowledgeSource& x) { x.indexRelPath = "../outside.json"; },
       "知识库目录包含不安全的文件位置"},
      {"no index and no text",
       [](KnowledgeSource& x) {
         x.indexRelPath.reset();
         x.contentRelPath.reset();
       },
       "来源尚未完成文字识别"},
      {"unsafe text path",
       [](KnowledgeSource& x) {
         x.indexRelPath.reset();
         x.contentRelPath = "/etc/passwd";
       },
       "知识库目录包含不安全的文件位置"},
      {"text file missing",
       [](KnowledgeSource& x) {
         x.indexRelPath.reset();
         x.contentRelPath = "content/none.txt";
       },
       "读取来源文本失败: "},
      {"text not UTF-8",
       [&](KnowledgeSource& x) {
         x.indexRelPath.reset();
         put(*x.contentRelPath, "\xff\xfe");
       },
       "读取来源文本失败: "},
  };
  for (const auto& c : cases) {
    KnowledgeSource changed = s;
    c.change(changed);
    auto r = load_source_chunks(store_, changed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
  }
}

// A library id of .. is refused before anything is written. A file where the index folder should
// be stops folder creation. A folder at the index path stops the final commit, which must still
// leave no temporary file.
TEST_F(ChunkIndexTest, WriteFailuresCarryTheirTexts) {
  KnowledgeSource s;
  s.id = "s";
  s.libraryId = "..";
  auto unsafe = write_chunk_index(store_, s, "x");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "知识库目录包含不安全的文件位置");

  s.libraryId = "l";
  put("libraries/l/index", "a file where the folder goes");
  auto folder = write_chunk_index(store_, s, "x");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("创建知识索引目录失败: ")) << folder.error();

  s.libraryId = "m";
  fs::create_directories(dir_ / "libraries/m/index/s.json/keep");
  auto rename = write_chunk_index(store_, s, "x");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error().starts_with("提交知识索引失败: ")) << rename.error();
  EXPECT_FALSE(fs::exists(dir_ / "libraries/m/index/s.json.tmp"));
}

}  // namespace
}  // namespace knowledge
