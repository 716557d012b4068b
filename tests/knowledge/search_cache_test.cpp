// The search keeps parsed chunks and a candidate filter between searches;
// these tests hold it to the plain scan of every chunk, result for result.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "knowledge/chunk_cache.h"
#include "knowledge/query_terms.h"
#include "knowledge/search.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/text_input.h"
#include "knowledge_fixture.h"
#include "support/files.h"

namespace knowledge {
namespace {

}  // namespace

void PrintTo(const SearchHit& h, std::ostream* os) { *os << "{" << h.chunkId << " score " << h.score << "}"; }

namespace {

// Every ready source loaded afresh, every chunk scored, a stable sort.
std::vector<SearchHit> plain_search(const KnowledgeStore& store, const std::optional<std::string>& library,
                                    std::string_view query, size_t limit) {
  auto trimmed = validate_text_input(query, kMaxQueryChars, kQueryLabel).value();
  auto terms = tokenize_query(trimmed);
  auto lowered_query = unicode_lower(trimmed);
  std::vector<SearchHit> hits;
  auto catalog = load_catalog(store).value();
  for (const auto& source : catalog.sources) {
    if (source.status != "ready" || (library && source.libraryId != *library)) continue;
    auto chunks = load_source_chunks(store, source);
    if (!chunks) continue;
    for (const auto& c : *chunks) {
      uint64_t score = score_chunk_text(unicode_lower(c.text), terms, lowered_query);
      if (score > 0) hits.push_back({source.id, source.name, c.id, c.text, c.page, c.section, score});
    }
  }
  std::ranges::stable_sort(hits, std::greater<>{}, &SearchHit::score);
  hits.resize(std::min(hits.size(), std::clamp<size_t>(limit, 1, kMaxSearchHits)));
  return hits;
}

class SearchCacheTest : public KnowledgeFolderTest {
 protected:
  // Pieces that overlap, repeat, change case and include separators.
  std::string random_text(size_t pieces) {
    static const std::vector<std::string> vocabulary = {
        "知识", "知识库", "检索", "增强", "库", "的", "RAG", "rag", "Rag", "aa", "a", "ΟΔΟΣ", "σ", "İ", "i",
        "Model", "model", " ", " ", "\n", "，", "。", ",", "(", "：", "【", "\u3000", "--- 第 2 页 ---\n",
        "\n## 概述:\n", "\n--- 幻灯片 3 ---\n", "ab", "ba", "abab", "😀", "x", ".", "a.b", "3.5", "ex.com"};
    std::string out;
    for (size_t i = 0; i < pieces; ++i) out += vocabulary[rng_() % vocabulary.size()];
    return out;
  }

  std::string random_query(const std::string& corpus) {
    switch (rng_() % 4) {
      case 0: {  // a run of the corpus itself
        size_t start = rng_() % corpus.size();
        while (start > 0 && (static_cast<unsigned char>(corpus[start]) & 0xC0) == 0x80) --start;
        std::string q = corpus.substr(start, 1 + rng_() % 24);
        while (!q.empty() && !support::is_valid_utf8(q)) q.pop_back();
        return q;
      }
      case 1:
        return random_text(1 + rng_() % 3);
      case 2:
        return "？？";
      default:
        return random_text(1) + " " + random_text(1) + "，" + random_text(2);
    }
  }

  void expect_same(const std::optional<std::string>& library, const std::string& query, size_t limit) {
    if (support::trim_unicode(query).empty()) return;
    auto fast = search_knowledge(store_, library, query, limit);
    ASSERT_TRUE(fast) << fast.error();
    ASSERT_EQ(*fast, plain_search(store_, library, query, limit)) << "query: [" << query << "]";
  }

  std::filesystem::path snapshot_path() const { return dir_.path() / "cache" / "app" / "search" / "store.idx"; }
  void use_snapshot() { store_.chunk_cache().use_snapshot(snapshot_path(), /*background=*/false); }

  std::mt19937 rng_{20261213};
};

TEST_F(SearchCacheTest, SameResultsAsScanningEveryChunk) {
  Catalog catalog;
  std::string corpus;
  for (int s = 0; s < 6; ++s) {
    std::string text = random_text(2000 + 500 * s);
    corpus += text;
    add_source(catalog, "s" + std::to_string(s), s % 2 ? "odd" : "even", text, /*indexed=*/s != 3);
  }
  ASSERT_TRUE(save_catalog(store_, catalog));
  // Parsed afresh, from memory, from a snapshot file, from the snapshot made
  // before a change with the changed sources read afresh, from a snapshot
  // made from that one and the changed sources.
  for (int round = 0; round < 5; ++round) {
    if (round == 2) {
      use_snapshot();
      ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
      ASSERT_TRUE(store_.chunk_cache().current_snapshot(store_));
    }
    if (round == 3) {
      std::string text = random_text(3000);
      corpus += text;
      ASSERT_TRUE(write_chunk_index(store_, catalog.sources[1], text));
      catalog.sources.erase(catalog.sources.begin() + 4);
      add_source(catalog, "s6", "odd", random_text(1500));
      ASSERT_TRUE(save_catalog(store_, catalog));
      ASSERT_FALSE(store_.chunk_cache().current_snapshot(store_));
      EXPECT_TRUE(store_.chunk_cache().earlier_snapshot_source(store_, catalog.sources[0]));
      EXPECT_FALSE(store_.chunk_cache().earlier_snapshot_source(store_, catalog.sources[1]));
      EXPECT_FALSE(store_.chunk_cache().earlier_snapshot_source(store_, catalog.sources.back()));
    }
    if (round == 4) {
      ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
      ASSERT_TRUE(store_.chunk_cache().current_snapshot(store_));
    }
    for (int i = 0; i < 150; ++i) {
      std::string query = random_query(corpus);
      expect_same(std::nullopt, query, 1 + rng_() % 10);
      expect_same(i % 2 ? std::string("odd") : std::string("even"), query, 8);
    }
  }
}

// Thousands of chunks hold every pair and run of three of the terms, most of
// them more often than the chunks that hold the terms themselves: the
// snapshot search keeps only the highest bounds at first and must come back
// for the lower ones.
TEST_F(SearchCacheTest, SameResultsWhenTheHighestBoundsHoldNoTerm) {
  Catalog catalog;
  auto page = [](int p, const std::string& line) { return "--- 第 " + std::to_string(p) + " 页 ---\n" + line + "\n"; };
  // The hits come first, then more chunks with higher bounds than theirs,
  // then as many with the same bound as theirs.
  std::string text;
  int p = 1;
  for (int i = 0; i < 300; ++i) text += page(p++, "abcd abcd");
  for (int i = 0; i < 900; ++i) text += page(p++, "abc bcd abc bcd abc bcd abc bcd abc bcd");
  for (int i = 0; i < 2000; ++i) text += page(p++, "abc bcd abc bcd");
  add_source(catalog, "p0", "even", text);
  // The same kinds mixed.
  text.clear();
  for (p = 1; p <= 1600; ++p) {
    const unsigned kind = rng_() % 16;
    if (kind == 0) text += page(p, "x abcdef y");
    else if (kind == 1) text += page(p, "abcd abcd z");
    else if (kind == 2) text += page(p, "ABCDEF abcd");
    else {
      std::string decoy;
      for (unsigned r = 0; r < 2 + rng_() % 12; ++r) decoy += "abc bcd cde def ";
      text += page(p, decoy);
    }
  }
  add_source(catalog, "p1", "odd", text);
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_snapshot();
  ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
  ASSERT_TRUE(store_.chunk_cache().current_snapshot(store_));
  for (const char* query : {"abcd", "abcdef", "ab", "cd de", "abcdef abcd", "bcde", "x abcdef"}) {
    for (size_t limit : {1, 3, 8}) expect_same(std::nullopt, query, limit);
    expect_same(std::string("odd"), query, 8);
  }
}

TEST_F(SearchCacheTest, ReplacedFilesAreReadAgainAndRemovedSourcesForgotten) {
  Catalog catalog;
  auto s = add_source(catalog, "s", "lib", "old words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "old", 5)->size(), 1u);

  // Reprocessing writes a new index by rename.
  ASSERT_TRUE(write_chunk_index(store_, s, "new words"));
  EXPECT_TRUE(search_knowledge(store_, std::nullopt, "old", 5)->empty());
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "new", 5)->at(0).text, "new words");

  // A damaged replacement is skipped once the catalog is saved, not served from memory.
  put(*s.indexRelPath + ".tmp", "{");
  std::filesystem::rename(dir_ / (*s.indexRelPath + ".tmp"), dir_ / *s.indexRelPath);
  ASSERT_TRUE(save_catalog(store_, catalog));
  EXPECT_TRUE(search_knowledge(store_, std::nullopt, "new", 5)->empty());

  ASSERT_TRUE(write_chunk_index(store_, s, "words again"));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "again", 5)->size(), 1u);
  EXPECT_GT(store_.chunk_cache().memory_bytes(), 0u);
  ASSERT_TRUE(save_catalog(store_, Catalog{}));
  EXPECT_EQ(store_.chunk_cache().memory_bytes(), 0u);
  EXPECT_TRUE(search_knowledge(store_, std::nullopt, "again", 5)->empty());
}

// Questions name one library, so no search over all of them ever runs: a
// removal, a deleted library or a reprocess must drop the chunks by itself,
// in every store of the folder (the MCP server keeps its own).
TEST_F(SearchCacheTest, ChangesOfTheCatalogDropTheChunksOfEveryStoreOfTheFolder) {
  KnowledgeStore server_store(dir_.path());
  Catalog catalog;
  add_source(catalog, "a", "one", "alpha words");
  add_source(catalog, "b", "one", "beta words");
  add_source(catalog, "c", "two", "gamma words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  for (const char* library : {"one", "two"}) ASSERT_FALSE(search_knowledge(server_store, library, "words", 5)->empty());
  const size_t all = store_.chunk_cache().memory_bytes();
  ASSERT_GT(all, 0u);

  struct Step {
    const char* name;
    std::function<void(Catalog&)> change;
    const char* gone;  // a word no search may find any more
  } steps[] = {
      {"source removed", [](Catalog& c) { std::erase_if(c.sources, [](auto& s) { return s.id == "a"; }); }, "alpha"},
      {"reprocess begun", [](Catalog& c) { c.sources[0].status = "processing"; }, "beta"},
      {"library deleted", [](Catalog& c) { std::erase_if(c.sources, [](auto& s) { return s.libraryId == "two"; }); },
       "gamma"},
  };
  size_t before = all;
  for (auto& step : steps) {
    step.change(catalog);
    ASSERT_TRUE(save_catalog(store_, catalog)) << step.name;
    size_t now = server_store.chunk_cache().memory_bytes();
    EXPECT_LT(now, before) << step.name;
    before = now;
    for (const char* library : {"one", "two"})
      EXPECT_TRUE(search_knowledge(server_store, library, step.gone, 5)->empty()) << step.name;
  }
  EXPECT_EQ(store_.chunk_cache().memory_bytes(), 0u);
}

// Another program that saves the catalog is seen at the next search.
TEST_F(SearchCacheTest, ACatalogReplacedOnDiskIsReadAgain) {
  Catalog more;
  add_source(more, "a", "lib", "alpha words");
  add_source(more, "b", "lib", "alpha again");
  Catalog catalog = more;
  catalog.sources.pop_back();
  ASSERT_TRUE(save_catalog(store_, catalog));
  ASSERT_EQ(search_knowledge(store_, std::nullopt, "alpha", 5)->size(), 1u);

  // The other program's catalog is made in a folder of its own.
  KnowledgeStore elsewhere(dir_.path() / "other");
  std::filesystem::create_directories(elsewhere.root());
  ASSERT_TRUE(save_catalog(elsewhere, more));
  std::filesystem::copy_file(elsewhere.root() / "catalog.json", dir_.path() / "catalog.json.new");
  std::filesystem::rename(dir_.path() / "catalog.json.new", dir_.path() / "catalog.json");
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "alpha", 5)->size(), 2u);

  more.sources.erase(more.sources.begin());
  ASSERT_TRUE(save_catalog(elsewhere, more));
  std::filesystem::copy_file(elsewhere.root() / "catalog.json", dir_.path() / "catalog.json.new");
  std::filesystem::rename(dir_.path() / "catalog.json.new", dir_.path() / "catalog.json");
  auto hits = search_knowledge(store_, std::nullopt, "alpha", 5);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).sourceId, "b");
}

// The snapshot survives a restart, and is trusted only for the catalog it
// was made from with nothing written since.
TEST_F(SearchCacheTest, TheSnapshotServesANewStartAndGoesWithAnyWrite) {
  Catalog catalog;
  auto a = add_source(catalog, "a", "lib", "alpha words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_snapshot();
  ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));

  struct stat st;
  ASSERT_EQ(::stat(snapshot_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(snapshot_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file left by a job ended by a quit goes with the next one.
  put("cache/app/search/store.idx.tmp.abcdef", "partial");
  ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
  EXPECT_FALSE(std::filesystem::exists(snapshot_path().string() + ".tmp.abcdef"));

  // A new start: a cache of its own finds the file and needs no chunk index.
  ChunkCache fresh;
  fresh.use_snapshot(snapshot_path(), false);
  std::filesystem::remove(dir_ / *a.indexRelPath);
  auto snap = fresh.current_snapshot(store_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->chunk_count(), 1u);
  EXPECT_EQ(LoweredText::original_of(snap->chunk(0)->lowered, snap->chunk(0)->changes), "alpha words");

  // Any write of the store removes it; the search reads the store again.
  ASSERT_TRUE(write_chunk_index(store_, a, "Beta Words"));
  EXPECT_FALSE(std::filesystem::exists(snapshot_path()));
  EXPECT_FALSE(store_.chunk_cache().current_snapshot(store_));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "beta", 5)->at(0).text, "Beta Words");

  // A catalog saved by someone else does not fit the snapshot made before it.
  ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
  ASSERT_TRUE(store_.chunk_cache().current_snapshot(store_));
  auto text = support::read_file(dir_ / "catalog.json").value();
  put("catalog.json.new", text + " ");
  std::filesystem::rename(dir_ / "catalog.json.new", dir_ / "catalog.json");
  EXPECT_FALSE(store_.chunk_cache().current_snapshot(store_));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "beta", 5)->size(), 1u);

  // A new start after that: the file no longer fits, but it still serves
  // the sources whose chunk index is unchanged.
  ChunkCache later;
  later.use_snapshot(snapshot_path(), false);
  EXPECT_FALSE(later.current_snapshot(store_));
  EXPECT_TRUE(later.earlier_snapshot_source(store_, a));
  KnowledgeSource moved = a;
  moved.indexRelPath = "libraries/other/index/a.json";
  EXPECT_FALSE(later.earlier_snapshot_source(store_, moved));
}

TEST_F(SearchCacheTest, ADamagedSnapshotIsNotUsed) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "alpha words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_snapshot();
  ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
  const std::string good = support::read_file(snapshot_path()).value();

  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"cut short", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"empty", [](std::string) { return std::string(); }},
      {"another format", [](std::string b) { return b.replace(7, 1, "\x02"); }},
      {"a source past the chunks", [](std::string b) {
         // The magic, 17 header words, then the first source's chunk count as its 8th word.
         constexpr size_t kFirstSourceCount = 8 + 17 * 8 + 7 * 8;
         uint64_t huge = 1u << 30;
         b.replace(kFirstSourceCount, sizeof huge, reinterpret_cast<const char*>(&huge), sizeof huge);
         return b;
       }},
  };
  for (const auto& c : cases) {
    ChunkCache fresh;
    fresh.use_snapshot(snapshot_path(), false);
    put("cache/app/search/store.idx", c.damage(good));
    EXPECT_FALSE(fresh.current_snapshot(store_)) << c.name;
  }

  // Bytes changed past the header: whatever the search then finds, it reads
  // nothing outside the file.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = good;
    for (int k = 0; k < 4; ++k) bytes[8 + 17 * 8 + rng() % (bytes.size() - 8 - 17 * 8)] = static_cast<char>(rng());
    put("cache/app/search/store.idx", bytes);
    ChunkCache fresh;
    fresh.use_snapshot(snapshot_path(), false);
    if (auto snap = fresh.current_snapshot(store_)) {
      for (const char* term : {"alpha", "words", "a"}) (void)snap->filter().candidates(term);
      for (size_t c = 0; c < snap->chunk_count(); ++c) (void)snap->chunk(c);
    }
  }
}

TEST_F(SearchCacheTest, TheSnapshotIsNeverWrittenThroughALink) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "alpha words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_snapshot();
  put("outside.txt", "mine");
  std::filesystem::create_directories(snapshot_path().parent_path());
  std::filesystem::create_symlink(dir_ / "outside.txt", snapshot_path());
  ASSERT_TRUE(store_.chunk_cache().build_snapshot(store_));
  EXPECT_EQ(support::read_file(dir_ / "outside.txt").value(), "mine");
  EXPECT_FALSE(std::filesystem::is_symlink(snapshot_path()));

  // A planted folder link is refused, and the search still answers.
  std::filesystem::remove_all(snapshot_path().parent_path());
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", snapshot_path().parent_path());
  ASSERT_TRUE(save_catalog(store_, catalog));
  EXPECT_FALSE(store_.chunk_cache().build_snapshot(store_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "alpha", 5)->size(), 1u);
}

}  // namespace
}  // namespace knowledge
