// The search keeps an index of the store, kept up to date as the store
// changes, and parsed chunks while the index does not fit; these tests hold
// it to the plain scan of every chunk, result for result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "knowledge/chunk_cache.h"
#include "knowledge/query_terms.h"
#include "knowledge/search.h"
#include "knowledge/search_index.h"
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
  std::filesystem::path head_path() const { return index_head_path(snapshot_path()); }
  void use_index(bool background = false) { store_.chunk_cache().use_index(snapshot_path(), background); }
  ChunkCache& cache() { return store_.chunk_cache(); }

  // A segment of `chunks` one-word chunks as a save (no filter) or a merge
  // writes it, `live` of them still counted.
  IndexSegment segment_of(uint32_t level, size_t chunks, uint64_t live, bool filter) {
    auto writer = SearchSnapshotWriter::create(snapshot_path()).value();
    writer.begin_source({.id = "s", .name = "s", .library = "lib", .index_path = {}, .index = std::nullopt});
    for (size_t c = 0; c < chunks; ++c) writer.add_chunk("c", "x", "", std::nullopt, std::nullopt);
    auto finished = writer.finish({.built = nullptr, .make = filter}, /*sync=*/false).value();
    auto path = index_segment_path(snapshot_path(), finished.uid);
    std::filesystem::rename(finished.temp, path);
    return IndexSegment{
        .snapshot = SearchSnapshot::open(path), .fresh = nullptr, .ranks = {0}, .level = level, .live_chunks = live};
  }

  // The segment files the head names.
  std::vector<std::filesystem::path> segment_files() {
    std::vector<std::filesystem::path> out;
    if (auto index = read_search_index(snapshot_path()))
      for (const auto& s : index->segments) out.push_back(index_segment_path(snapshot_path(), s.snapshot->uid()));
    return out;
  }

  void expect_random_queries_same(const std::string& corpus, int count) {
    for (int i = 0; i < count; ++i) {
      std::string query = random_query(corpus);
      expect_same(std::nullopt, query, 1 + rng_() % 10);
      expect_same(i % 2 ? std::string("odd") : std::string("even"), query, 8);
    }
  }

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
  // Parsed afresh, from memory, from an index made of the store, while a
  // write leaves the index behind (its unchanged sources served from it),
  // from the index the save brought up to date, after a merge.
  for (int round = 0; round < 6; ++round) {
    if (round == 2) {
      use_index();
      ASSERT_TRUE(cache().build_index(store_));
      ASSERT_TRUE(cache().current_index(store_));
    }
    if (round == 3) {
      std::string text = random_text(3000);
      corpus += text;
      ASSERT_TRUE(write_chunk_index(store_, catalog.sources[1], text));
      ASSERT_FALSE(cache().current_index(store_));
      EXPECT_FALSE(std::filesystem::exists(head_path()));
      EXPECT_TRUE(cache().earlier_snapshot_source(store_, catalog.sources[0]));
      EXPECT_FALSE(cache().earlier_snapshot_source(store_, catalog.sources[1]));
      expect_random_queries_same(corpus, 50);
    }
    if (round == 4) {
      catalog.sources.erase(catalog.sources.begin() + 4);
      add_source(catalog, "s6", "odd", random_text(1500));
      ASSERT_TRUE(save_catalog(store_, catalog));
      auto index = cache().current_index(store_);
      ASSERT_TRUE(index);
      // The save added what it wrote, with the filter made as it was
      // written, and kept the rest.
      ASSERT_EQ(index->segments.size(), 2u);
      EXPECT_EQ(index->segments[1].snapshot->source_count(), 2u);
      EXPECT_TRUE(index->segments[1].snapshot->filter().usable());
    }
    if (round == 5) {
      for (int i = 0; i < 4; ++i) {
        add_source(catalog, "m" + std::to_string(i), i % 2 ? "odd" : "even", random_text(500));
        ASSERT_TRUE(save_catalog(store_, catalog));
      }
      while (cache().merge_index()) {
      }
      auto index = cache().current_index(store_);
      ASSERT_TRUE(index);
      EXPECT_LT(index->segments.size(), 6u);
    }
    expect_random_queries_same(corpus, 150);
  }
}

// What an import wrote is put in the index as it is written; the save uses
// that segment only when it holds the very sources the save adds, as they
// are now. Each case ends with a save whose segment must not be used as
// written, and every search still equals the plain scan.
TEST_F(SearchCacheTest, ChunksLoweredAsWrittenServeOnlyTheSaveTheyMatch) {
  struct Case {
    const char* name;
    // Writes chunk indexes into `catalog` (and maybe changes it) after the
    // first save; the save that follows is checked.
    std::function<void(Catalog&, std::string&)> change;
  };
  auto text_of = [this](std::string& corpus) {
    std::string text = random_text(800);
    corpus += text;
    return text;
  };
  const std::vector<Case> cases = {
      {"a source written twice before the save",
       [&](Catalog& c, std::string& corpus) {
         add_source(c, "w1", "odd", text_of(corpus));
         auto again = write_chunk_index(store_, c.sources.back(), text_of(corpus));
         ASSERT_TRUE(again);
         c.sources.back().indexRelPath = again->indexRelPath;
       }},
      {"the save lists the sources in another order",
       [&](Catalog& c, std::string& corpus) {
         add_source(c, "w1", "odd", text_of(corpus));
         add_source(c, "w2", "even", text_of(corpus));
         std::swap(c.sources[c.sources.size() - 1], c.sources[c.sources.size() - 2]);
       }},
      {"a chunk index replaced on disk after it was written",
       [&](Catalog& c, std::string& corpus) {
         add_source(c, "w1", "odd", text_of(corpus));
         auto path = resolve_store_path(store_, *c.sources.back().indexRelPath).value();
         auto bytes = support::read_file(path).value();
         for (size_t at = bytes.find("知识"); at != std::string::npos; at = bytes.find("知识", at))
           bytes.replace(at, 6, "检索");
         corpus += bytes;
         auto temp = path.string() + ".new";
         ASSERT_TRUE(support::write_file(temp, bytes));
         std::filesystem::rename(temp, path);
       }},
      {"a write the save does not include (a failed import) before one it does",
       [&](Catalog& c, std::string& corpus) {
         Catalog dropped;
         add_source(dropped, "w0", "odd", text_of(corpus));
         add_source(c, "w1", "even", text_of(corpus));
       }},
      {"a source renamed between its write and the save",
       [&](Catalog& c, std::string& corpus) {
         add_source(c, "w1", "odd", text_of(corpus));
         c.sources.back().name = "renamed.txt";
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::error_code ec;
    std::filesystem::remove_all(dir_.path() / "libraries", ec);
    std::filesystem::remove_all(snapshot_path().parent_path(), ec);
    use_index();
    Catalog catalog;
    std::string corpus;
    add_source(catalog, "base", "even", text_of(corpus));
    ASSERT_TRUE(save_catalog(store_, catalog));
    test.change(catalog, corpus);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(save_catalog(store_, catalog));
    ASSERT_TRUE(cache().current_index(store_));
    expect_random_queries_same(corpus, 60);
    expect_same(std::nullopt, "检索", 10);
  }
}

// An import of more text than the filter's first part covers is put in the
// index with the filter made as it was written, in parts, and every search
// equals the plain scan.
TEST_F(SearchCacheTest, AnImportOfMegabytesServesFromItsFilterMadeInParts) {
  use_index();
  Catalog catalog;
  std::string corpus;
  auto text_of = [&](size_t pieces) {
    std::string text = random_text(pieces);
    corpus += text;
    return text;
  };
  add_source(catalog, "base", "even", text_of(800));
  ASSERT_TRUE(save_catalog(store_, catalog));
  for (int i = 0; i < 3; ++i) add_source(catalog, "big" + std::to_string(i), i % 2 ? "odd" : "even", text_of(120000));
  ASSERT_TRUE(save_catalog(store_, catalog));
  auto index = cache().current_index(store_);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->segments.size(), 2u);
  const auto& written = *index->segments[1].snapshot;
  EXPECT_EQ(written.source_count(), 3u);
  ASSERT_TRUE(written.filter().usable());
  EXPECT_GE(written.filter().view().parts, 2u);
  expect_random_queries_same(corpus, 25);
  expect_same(std::nullopt, "检索", 10);
}

// Imports, removals, reprocessing, deleted libraries and saves that change
// no source, one after another, while merges run in the background: after
// each save the index is current, and every search equals the plain scan.
TEST_F(SearchCacheTest, SameResultsThroughEveryChangeOfTheStore) {
  use_index(/*background=*/true);
  Catalog catalog;
  std::string corpus;
  int next = 0;
  auto import = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::string text = random_text(200 + rng_() % 1500);
      corpus += text;
      const unsigned kind = rng_() % 8;
      add_source(catalog, "n" + std::to_string(next++), rng_() % 2 ? "odd" : "even", text, /*indexed=*/kind != 0,
                 kind == 1 ? "needs-ocr" : "ready");
    }
  };
  import(4);
  ASSERT_TRUE(save_catalog(store_, catalog));
  for (int step = 0; step < 60; ++step) {
    const unsigned op = rng_() % 6;
    if (op <= 1 || catalog.sources.size() < 3) {
      import(1 + static_cast<int>(rng_() % 3));
    } else if (op == 2) {
      catalog.sources.erase(catalog.sources.begin() + static_cast<std::ptrdiff_t>(rng_() % catalog.sources.size()));
    } else if (op == 3) {
      auto& source = catalog.sources[rng_() % catalog.sources.size()];
      std::string text = random_text(300 + rng_() % 1000);
      corpus += text;
      auto written = write_chunk_index(store_, source, text);
      ASSERT_TRUE(written);
      source.status = "ready";
      source.indexRelPath = written->indexRelPath;
    } else if (op == 4) {
      const std::string library = rng_() % 2 ? "odd" : "even";
      std::erase_if(catalog.sources, [&](const KnowledgeSource& s) { return s.libraryId == library && rng_() % 2; });
    }
    ASSERT_TRUE(save_catalog(store_, catalog));
    if (rng_() % 4 == 0) cache().wait_for_jobs();
    ASSERT_TRUE(cache().current_index(store_)) << "step " << step;
    expect_random_queries_same(corpus, 8);
  }
  cache().wait_for_jobs();
  auto index = cache().current_index(store_);
  ASSERT_TRUE(index);
  EXPECT_FALSE(segments_to_merge(*index));
  // Only the files the head names are left.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(snapshot_path().parent_path()))
    files += e.path().extension() == ".seg";
  EXPECT_EQ(files, index->segments.size());
  expect_random_queries_same(corpus, 100);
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
  // One segment, then the same sources in two: the second holds the hits
  // the first one's lower bounds must make room for.
  use_index();
  for (int segments : {1, 2}) {
    Catalog saved = catalog;
    if (segments == 2) {
      saved.sources.pop_back();
      ASSERT_TRUE(save_catalog(store_, saved));
      ASSERT_TRUE(cache().build_index(store_));
      add_source(saved, "p1", "odd", text);
    }
    ASSERT_TRUE(save_catalog(store_, saved));
    if (segments == 1) {
      ASSERT_TRUE(cache().build_index(store_));
    }
    auto index = cache().current_index(store_);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->segments.size(), static_cast<size_t>(segments));
    for (const char* query : {"abcd", "abcdef", "ab", "cd de", "abcdef abcd", "bcde", "x abcdef"}) {
      for (size_t limit : {1, 3, 8}) expect_same(std::nullopt, query, limit);
      expect_same(std::string("odd"), query, 8);
    }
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

// The index survives a restart, follows every change this process makes,
// and is trusted only for the catalog file it was made for.
TEST_F(SearchCacheTest, TheIndexServesANewStartAndFollowsEveryChange) {
  Catalog catalog;
  auto a = add_source(catalog, "a", "lib", "alpha words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_index();
  ASSERT_TRUE(cache().build_index(store_));

  struct stat st;
  ASSERT_EQ(segment_files().size(), 1u);
  for (const auto& file : {segment_files()[0], head_path()}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_EQ(::stat(snapshot_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // What a job ended by a quit left, and the single file of the earlier
  // format, go with the next build.
  put("cache/app/search/store.tmp.abcdef", "partial");
  put("cache/app/search/store-00000000000000aa.seg", "unnamed");
  put("cache/app/search/store.idx", "earlier format");
  ASSERT_TRUE(cache().build_index(store_));
  for (const char* left : {"store.tmp.abcdef", "store-00000000000000aa.seg", "store.idx"})
    EXPECT_FALSE(std::filesystem::exists(snapshot_path().parent_path() / left)) << left;

  // A new start: a cache of its own finds the index and needs no chunk index.
  {
    ChunkCache fresh;
    fresh.use_index(snapshot_path(), false);
    auto saved_index = support::read_file(dir_ / *a.indexRelPath).value();
    std::filesystem::remove(dir_ / *a.indexRelPath);
    auto index = fresh.current_index(store_);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->segments.size(), 1u);
    auto snap = index->segments[0].snapshot;
    EXPECT_EQ(snap->chunk_count(), 1u);
    EXPECT_EQ(LoweredText::original_of(snap->chunk(0)->lowered, snap->chunk(0)->changes), "alpha words");
    put(*a.indexRelPath, saved_index);
  }

  // A source written again: until the save, the index does not hold what
  // the store holds, on disk either; the save brings it up to date.
  ASSERT_TRUE(write_chunk_index(store_, a, "Beta Words"));
  EXPECT_FALSE(std::filesystem::exists(head_path()));
  EXPECT_FALSE(cache().current_index(store_));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "beta", 5)->at(0).text, "Beta Words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  ASSERT_TRUE(cache().current_index(store_));
  EXPECT_TRUE(std::filesystem::exists(head_path()));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "beta", 5)->at(0).text, "Beta Words");
  EXPECT_TRUE(search_knowledge(store_, std::nullopt, "alpha", 5)->empty());

  // A catalog saved by someone else does not fit the index made before it.
  auto text = support::read_file(dir_ / "catalog.json").value();
  put("catalog.json.new", text + " ");
  std::filesystem::rename(dir_ / "catalog.json.new", dir_ / "catalog.json");
  EXPECT_FALSE(cache().current_index(store_));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "beta", 5)->size(), 1u);

  // A new start after that: the index no longer fits, but it still serves
  // the sources whose chunk index is unchanged.
  ChunkCache later;
  later.use_index(snapshot_path(), false);
  EXPECT_FALSE(later.current_index(store_));
  a.indexRelPath = catalog.sources[0].indexRelPath;
  EXPECT_TRUE(later.earlier_snapshot_source(store_, a));
  KnowledgeSource moved = a;
  moved.indexRelPath = "libraries/other/index/a.json";
  EXPECT_FALSE(later.earlier_snapshot_source(store_, moved));
}

// A save that cannot put its catalog in place leaves the index as it was,
// and nothing of what it wrote for the index.
TEST_F(SearchCacheTest, AFailedSaveLeavesTheIndexAsItWas) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "alpha words");
  use_index();
  ASSERT_TRUE(save_catalog(store_, catalog));
  ASSERT_TRUE(cache().current_index(store_));
  const auto files = segment_files();
  const std::string head = support::read_file(head_path()).value();
  add_source(catalog, "b", "lib", "beta words");
  // The catalog's name taken by a folder: the rename fails.
  std::filesystem::rename(dir_ / "catalog.json", dir_ / "catalog.json.kept");
  std::filesystem::create_directories(dir_ / "catalog.json" / "in-the-way");
  EXPECT_FALSE(save_catalog(store_, catalog));
  std::filesystem::remove_all(dir_ / "catalog.json");
  std::filesystem::rename(dir_ / "catalog.json.kept", dir_ / "catalog.json");
  EXPECT_EQ(support::read_file(head_path()).value(), head);
  size_t segments = 0;
  for (const auto& e : std::filesystem::directory_iterator(snapshot_path().parent_path()))
    segments += e.path().extension() == ".seg";
  EXPECT_EQ(segments, files.size());
  EXPECT_TRUE(search_knowledge(store_, std::nullopt, "beta", 5)->empty());
}

TEST_F(SearchCacheTest, ADamagedIndexIsNotUsed) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "alpha words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_index();
  ASSERT_TRUE(cache().build_index(store_));
  const auto segment = segment_files().at(0);
  const std::string good = support::read_file(segment).value();
  const std::string good_head = support::read_file(head_path()).value();
  auto word = [](const std::string& b, size_t index) {
    uint64_t v;
    std::memcpy(&v, b.data() + 8 + index * 8, 8);
    return v;
  };

  struct Case {
    const char* name;
    std::function<std::string(std::string)> segment, head;
  } cases[] = {
      {"segment cut short", [](std::string b) { return b.substr(0, b.size() / 2); }, nullptr},
      {"segment empty", [](std::string) { return std::string(); }, nullptr},
      {"segment of another format", [](std::string b) { return b.replace(7, 1, "\x02"); }, nullptr},
      {"a source past the chunks",
       [&](std::string b) {
         // The first source's chunk count: its 8th word, in the table the header's 5th word places.
         const uint64_t at = word(b, 4) + 7 * 8;
         uint64_t huge = 1u << 30;
         b.replace(at, sizeof huge, reinterpret_cast<const char*>(&huge), sizeof huge);
         return b;
       },
       nullptr},
      {"another segment of the same name", [&](std::string b) { return b.replace(16, 1, "\x5a"); }, nullptr},
      {"head changed", nullptr, [](std::string h) { return h.replace(h.size() - 20, 1, "\x01"); }},
      {"head cut short", nullptr, [](std::string h) { return h.substr(0, h.size() - 1); }},
  };
  for (const auto& c : cases) {
    put("cache/app/search/" + segment.filename().string(), c.segment ? c.segment(good) : good);
    put("cache/app/search/store.head", c.head ? c.head(good_head) : good_head);
    ChunkCache fresh;
    fresh.use_index(snapshot_path(), false);
    EXPECT_FALSE(fresh.current_index(store_)) << c.name;
  }
  put("cache/app/search/" + segment.filename().string(), good);
  put("cache/app/search/store.head", good_head);
  std::filesystem::remove(segment);
  {
    ChunkCache fresh;
    fresh.use_index(snapshot_path(), false);
    EXPECT_FALSE(fresh.current_index(store_)) << "segment missing";
  }
  put("cache/app/search/" + segment.filename().string(), good);

  // Bytes changed past the header: whatever the search then finds, it reads
  // nothing outside the file.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = good;
    for (int k = 0; k < 4; ++k) bytes[8 + 15 * 8 + rng() % (bytes.size() - 8 - 15 * 8)] = static_cast<char>(rng());
    put("cache/app/search/" + segment.filename().string(), bytes);
    ChunkCache fresh;
    fresh.use_index(snapshot_path(), false);
    if (auto index = fresh.current_index(store_)) {
      const auto& snap = *index->segments[0].snapshot;
      for (const char* term : {"alpha", "words", "a"}) (void)snap.filter().candidates(term);
      std::string buffer;
      for (size_t c = 0; c < snap.chunk_count(); ++c) (void)snap.chunk(c, buffer);
      for (size_t c = 0; c < snap.chunk_count(); ++c) (void)snap.chunk(c);
      for (size_t c = 0; c < snap.source_count(); ++c) (void)snap.source(c);
    }
  }
}

// A segment just opened has its chunks and short lists read from the file,
// not its mapping; what is read must be what the mapping holds, wherever a
// range falls among the pages.
TEST_F(SearchCacheTest, ChunksAndListsReadFromTheFileAreThoseOfTheMapping) {
  Catalog catalog;
  for (int s = 0; s < 4; ++s) add_source(catalog, "s" + std::to_string(s), "lib", random_text(4000));
  use_index();
  ASSERT_TRUE(save_catalog(store_, catalog));
  ASSERT_TRUE(cache().build_index(store_));
  const auto segment = segment_files().at(0);
  auto unread = SearchSnapshot::open(segment);
  auto read = SearchSnapshot::open(segment);
  ASSERT_TRUE(unread && read);
  read->warm();
  ASSERT_GT(read->mapped_bytes(), 8 * 4096u);
  std::string buffer;
  for (size_t c = 0; c < read->chunk_count(); ++c) {
    auto from_file = unread->chunk(c, buffer);
    auto mapped = read->chunk(c);
    ASSERT_TRUE(from_file && mapped) << "chunk " << c;
    EXPECT_EQ(from_file->id, mapped->id);
    EXPECT_EQ(from_file->lowered, mapped->lowered);
    EXPECT_EQ(from_file->changes, mapped->changes);
    EXPECT_EQ(from_file->section, mapped->section);
    EXPECT_EQ(from_file->page, mapped->page);
    // Read through the mapping, the chunk's pages serve from there.
    auto again = read->chunk(c, buffer);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->lowered.data(), mapped->lowered.data());
  }
  for (const char* term : {"知识", "model", "rag", "ab", "a.b", "ex.com", "σ", "😀", "概述"}) {
    auto from_file = unread->filter().candidates(term);
    auto mapped = read->filter().candidates(term);
    ASSERT_EQ(from_file.has_value(), mapped.has_value()) << term;
    if (from_file) {
      EXPECT_EQ(*from_file, *mapped) << term;
    }
  }
  EXPECT_TRUE(unread->intact());
}

// Another program cuts a segment file short: the search reads none of it,
// answers from the chunk indexes, and the index is made again.
TEST_F(SearchCacheTest, ASegmentCutShortIsNotReadAndIsMadeAgain) {
  Catalog catalog;
  std::string corpus;
  for (int s = 0; s < 4; ++s) {
    std::string text = random_text(3000);
    corpus += text;
    add_source(catalog, "s" + std::to_string(s), s % 2 ? "odd" : "even", text);
  }
  use_index();
  ASSERT_TRUE(save_catalog(store_, catalog));
  ASSERT_TRUE(cache().current_index(store_));
  for (const auto& file : segment_files()) ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
  expect_random_queries_same(corpus, 50);
  EXPECT_FALSE(std::filesystem::exists(head_path()));
  ASSERT_TRUE(cache().build_index(store_));
  auto index = cache().current_index(store_);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->intact());
  expect_random_queries_same(corpus, 50);
}

// Segments cut short and restored again and again while searches run: a
// read that meets a page past the file's end gets zeros, and the search
// that made it answers from the chunk indexes instead.
TEST_F(SearchCacheTest, SegmentsCutShortDuringSearchesNeverChangeAResult) {
  Catalog catalog;
  std::string corpus;
  for (int s = 0; s < 8; ++s) {
    std::string text = random_text(6000);
    corpus += text;
    add_source(catalog, "s" + std::to_string(s), s % 2 ? "odd" : "even", text);
  }
  use_index();
  ASSERT_TRUE(save_catalog(store_, catalog));
  std::vector<std::string> queries;
  std::vector<std::vector<SearchHit>> expected;
  for (int i = 0; i < 40; ++i) {
    queries.push_back(random_query(corpus));
    if (support::trim_unicode(queries.back()).empty()) queries.back() = "知识";
    expected.push_back(plain_search(store_, std::nullopt, queries.back(), 8));
  }
  std::atomic<bool> done = false;
  std::thread cutter([&] {
    std::map<std::string, std::string> contents;
    while (!done) {
      for (const auto& e : std::filesystem::directory_iterator(snapshot_path().parent_path())) {
        if (e.path().extension() != ".seg") continue;
        auto& bytes = contents[e.path().string()];
        if (bytes.empty()) {
          auto read = support::read_file(e.path());
          if (!read) continue;
          bytes = std::move(*read);
        }
        (void)::truncate(e.path().c_str(), 4096);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Put back whole: the same file, as a new mapping would read it.
        int fd = ::open(e.path().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          (void)::pwrite(fd, bytes.data(), bytes.size(), 0);
          ::close(fd);
        }
      }
    }
  });
  for (int round = 0; round < 10; ++round) {
    for (size_t q = 0; q < queries.size(); ++q) {
      auto hits = search_knowledge(store_, std::nullopt, queries[q], 8);
      ASSERT_TRUE(hits);
      EXPECT_EQ(*hits, expected[q]) << "query: [" << queries[q] << "]";
    }
    if (!cache().current_index(store_)) (void)cache().build_index(store_);
  }
  done = true;
  cutter.join();
}

// A store of the folder opened while the app runs (the MCP server's first
// request) shares the index the app's own store holds, rather than reading
// it from disk again; one naming another index does not.
TEST_F(SearchCacheTest, AnotherStoreOfTheFolderSharesTheIndexInMemory) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "alpha words");
  use_index();
  ASSERT_TRUE(save_catalog(store_, catalog));
  auto index = cache().current_index(store_);
  ASSERT_TRUE(index);
  KnowledgeStore other(dir_.path());
  other.chunk_cache().share_index(snapshot_path(), false);
  EXPECT_EQ(other.chunk_cache().current_index(other), index);
  other.chunk_cache().share_index(dir_.path() / "cache" / "app" / "other" / "store.idx", false);
  EXPECT_NE(other.chunk_cache().current_index(other), index);
}

// Writes `bytes` over the file at `offset` in place, keeping its size, as
// another program would; written again until the file's time has moved past
// the clock's tick, as it does for any later write.
void change_in_place(const std::filesystem::path& file, uint64_t offset, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the file's time did not move";
}

// Bytes of a segment changed in place, keeping its size: met by a search
// of the running cache (which read some of those pages before), and by one
// of a new start. Either way the answers are the plain scan's.
TEST_F(SearchCacheTest, ASegmentChangedInPlaceGivesThePlainAnswers) {
  Catalog catalog;
  std::string corpus;
  for (int s = 0; s < 4; ++s) {
    std::string text = random_text(4000);
    corpus += text;
    add_source(catalog, "s" + std::to_string(s), s % 2 ? "odd" : "even", text);
  }
  use_index();
  ASSERT_TRUE(save_catalog(store_, catalog));
  ASSERT_TRUE(cache().build_index(store_));
  const auto segment = segment_files().at(0);
  const std::string good = support::read_file(segment).value();
  const std::string good_head = support::read_file(head_path()).value();
  ASSERT_GT(good.size(), 5 * 4096u);
  auto header_word = [&](size_t index) {
    uint64_t v;
    std::memcpy(&v, good.data() + 8 + index * 8, 8);
    return v;
  };
  // Header words: the chunk table's offset (6th), the filter's offsets
  // (11th), the page checksums' (16th).
  const uint64_t chunk_table = header_word(5), filter = header_word(10), sums = header_word(15);
  ASSERT_LT(chunk_table, filter);
  ASSERT_LT(filter, sums);
  ASSERT_LT(sums, good.size());

  struct Case {
    const char* name;
    uint64_t offset, length;
    char byte;
  } cases[] = {
      {"the whole file zeroed", 0, good.size(), '\0'},
      {"one page of texts zeroed", 4096, 4096, '\0'},
      {"one byte of a text changed", 5000, 1, '\x7f'},
      {"the chunk and source tables zeroed", chunk_table, filter - chunk_table, '\0'},
      {"the filter zeroed", filter, sums - filter, '\0'},
      {"the filter's lists changed", (filter + sums) / 2, (sums - filter) / 4, '\x55'},
  };
  auto search = [&](const std::string& query) {
    auto hits = search_knowledge(store_, std::nullopt, query, 8);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(*hits, plain_search(store_, std::nullopt, query, 8)) << "query: [" << query << "]";
  };
  const std::vector<std::string> fixed = {"知识", "model", "rag 检索", "增强", "ΟΔΟΣ", "ex.com", "😀"};
  for (const auto& c : cases) {
    for (bool new_start : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (new_start ? ", at a new start" : ", while running"));
      put("cache/app/search/" + segment.filename().string(), good);
      put("cache/app/search/store.head", good_head);
      use_index();
      if (!new_start) {
        auto index = cache().current_index(store_);
        ASSERT_TRUE(index);
        ASSERT_TRUE(index->intact());
        for (const auto& query : fixed) search(query);
      }
      change_in_place(segment, c.offset, std::string(c.length, c.byte));
      for (const auto& query : fixed) search(query);
      for (int i = 0; i < 20; ++i) {
        std::string query = random_query(corpus);
        if (!support::trim_unicode(query).empty()) search(query);
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(SearchCacheTest, TheIndexIsNeverWrittenThroughALink) {
  Catalog catalog;
  add_source(catalog, "a", "lib", "alpha words");
  ASSERT_TRUE(save_catalog(store_, catalog));
  use_index();
  put("outside.txt", "mine");
  std::filesystem::create_directories(snapshot_path().parent_path());
  std::filesystem::create_symlink(dir_ / "outside.txt", head_path());
  ASSERT_TRUE(cache().build_index(store_));
  EXPECT_EQ(support::read_file(dir_ / "outside.txt").value(), "mine");
  EXPECT_FALSE(std::filesystem::is_symlink(head_path()));

  // A planted folder link is refused, and the search still answers.
  std::filesystem::remove_all(snapshot_path().parent_path());
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", snapshot_path().parent_path());
  ASSERT_TRUE(save_catalog(store_, catalog));
  EXPECT_FALSE(cache().build_index(store_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(search_knowledge(store_, std::nullopt, "alpha", 5)->size(), 1u);
}

// Which segments are merged next.
TEST_F(SearchCacheTest, MergesKeepFewSegmentsAndRewriteMostlyGoneOnes) {
  use_index();
  struct Case {
    const char* name;
    std::vector<std::tuple<uint32_t, size_t, uint64_t>> segments;  // level, chunks, live
    std::optional<std::vector<size_t>> merged;
  } cases[] = {
      {"without a filter", {{8, 10, 10}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {0, 1, 1}}, std::vector<size_t>{2, 4}},
      {"three of a level", {{8, 10, 10}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, std::nullopt},
      {"four of a level", {{8, 10, 10}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       std::vector<size_t>{1, 2, 3, 4}},
      {"the lowest level first", {{2, 4, 4}, {2, 4, 4}, {2, 4, 4}, {2, 4, 4}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       std::vector<size_t>{4, 5, 6, 7}},
      {"too many: the smallest",
       {{8, 900, 900}, {7, 800, 800}, {6, 700, 700}, {5, 600, 600}, {4, 500, 500}, {3, 400, 400}, {2, 300, 300},
        {1, 20, 20}, {8, 10, 10}, {8, 950, 950}, {7, 850, 850}, {6, 750, 750}, {5, 650, 650}, {4, 550, 550},
        {3, 450, 450}, {2, 30, 30}, {1, 40, 40}},
       std::vector<size_t>{7, 8, 15, 16}},
      {"most gone", {{8, 1000, 1000}, {8, 1000, 400}}, std::vector<size_t>{1}},
      {"half kept", {{8, 1000, 500}}, std::nullopt},
      {"small and gone", {{8, 100, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SearchIndex index;
    // Level 0: written by a save, without a filter.
    for (const auto& [level, chunks, live] : c.segments)
      index.segments.push_back(segment_of(level, chunks, live, /*filter=*/level > 0));
    EXPECT_EQ(segments_to_merge(index), c.merged) << c.name;
  }
}

// While the store keeps changing, only what cannot wait is merged: too many
// segments, or one without a filter.
TEST_F(SearchCacheTest, WhileTheStoreChangesOnlyNeededMergesRun) {
  use_index();
  struct Case {
    const char* name;
    std::vector<std::tuple<uint32_t, size_t, uint64_t, bool>> segments;  // level, chunks, live, filter
    std::optional<std::vector<size_t>> busy, still;
  } cases[] = {
      {"four of a level", {{1, 1, 1, true}, {1, 1, 1, true}, {1, 1, 1, true}, {1, 1, 1, true}}, std::nullopt,
       std::vector<size_t>{0, 1, 2, 3}},
      {"most gone", {{8, 1000, 1000, true}, {8, 1000, 400, true}}, std::nullopt, std::vector<size_t>{1}},
      {"without a filter", {{8, 10, 10, true}, {0, 1, 1, false}}, std::vector<size_t>{1}, std::vector<size_t>{1}},
      {"too many", {}, std::vector<size_t>{0, 1, 2, 3}, std::vector<size_t>{0, 1, 2, 3}},
  };
  for (size_t i = 0; i < 17; ++i) cases[3].segments.emplace_back(0, 10 + i, 10 + i, true);
  for (const auto& c : cases) {
    SearchIndex index;
    for (const auto& [level, chunks, live, filter] : c.segments)
      index.segments.push_back(segment_of(level, chunks, live, filter));
    EXPECT_EQ(segments_to_merge(index, /*busy=*/true), c.busy) << c.name;
    EXPECT_EQ(segments_to_merge(index, /*busy=*/false), c.still) << c.name;
  }
}

}  // namespace
}  // namespace knowledge
