// Keyword search over a synthetic knowledge base of mixed Chinese and English
// text (page markers, headings), beside SQLite FTS5 on the same chunks.
//   cold: the first search, which reads and indexes every chunk file;
//   median / p95: warm searches over a fixed query set, several rounds.
// FTS5 uses the trigram tokenizer (substring matching like ours) and ranks
// by bm25; it is given the query's terms of three or more characters, so it
// does no more work than ours. Its results are not ours: only time compares.
// Usage: bench_knowledge_search [chunks ...]   (default 10000 100000)
//        BENCH_ROUNDS=n rounds over the query set (default 5)
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "knowledge/chunk_cache.h"
#include "knowledge/chunk_index.h"
#include "knowledge/query_terms.h"
#include "knowledge_corpus.h"
#include "knowledge/search.h"
#include "knowledge/utf8_text.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using knowledge::Catalog;
using knowledge::KnowledgeStore;
using bench_corpus::kQueries;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long peak_rss_mb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The FTS5 expression: the query's terms of three or more characters, ORed.
std::string fts_expression(const std::string& query) {
  std::string out;
  for (const auto& term : knowledge::tokenize_query(query)) {
    if (knowledge::char_count(term) < 3) continue;
    if (!out.empty()) out += " OR ";
    out += "\"" + term + "\"";
  }
  return out;
}

int run(size_t target_chunks) {
  testing_support::TempDir dir;
  KnowledgeStore store(dir.path());
  bench_corpus::Corpus corpus;
  auto t0 = Clock::now();
  if (!bench_corpus::build_corpus(store, target_chunks, corpus)) return 1;
  const Catalog& catalog = corpus.catalog;
  const std::vector<std::string>& chunk_texts = corpus.chunk_texts;
  const size_t corpus_bytes = corpus.bytes;
  std::printf("chunks %zu in %zu sources, text %.1f MB (built in %.1f s)\n", chunk_texts.size(),
              catalog.sources.size(), static_cast<double>(corpus_bytes) / 1e6, ms_since(t0) / 1000);

  const int kRounds = std::getenv("BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 5;
  // Reading every chunk file, as a search without kept chunks would.
  auto read_start = Clock::now();
  for (const auto& source : catalog.sources) (void)knowledge::load_source_chunks(store, source);
  double read_all = ms_since(read_start);

  // Ours.
  auto cold_start = Clock::now();
  auto first = knowledge::search_knowledge(store, std::nullopt, kQueries[0], 8);
  double cold = ms_since(cold_start);
  if (!first) return 1;
  std::vector<double> ours;
  size_t hits = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& q : kQueries) {
      auto t = Clock::now();
      auto r = knowledge::search_knowledge(store, std::nullopt, q, 8);
      ours.push_back(ms_since(t));
      hits += r ? r->size() : 0;
    }
  }
  size_t cache_bytes = store.chunk_cache().memory_bytes();

  // FTS5 on the same chunk texts, in memory.
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE chunks USING fts5(text, tokenize='trigram')", nullptr, nullptr,
                     nullptr),
        db, "create");
  auto fill_start = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO chunks(text) VALUES (?)", -1, &insert, nullptr), db, "prepare");
  for (const auto& text : chunk_texts) {
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  double fill = ms_since(fill_start);

  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT rowid, text FROM chunks WHERE chunks MATCH ? ORDER BY rank LIMIT 8", -1,
                           &select, nullptr),
        db, "prepare");
  std::vector<double> fts;
  size_t fts_hits = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& q : kQueries) {
      std::string expr = fts_expression(q);
      auto t = Clock::now();
      sqlite3_bind_text(select, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
      int rc;
      while ((rc = sqlite3_step(select)) == SQLITE_ROW) ++fts_hits;
      check(rc, db, "select");
      sqlite3_reset(select);
      fts.push_back(ms_since(t));
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);

  double om = percentile(ours, 0.5), op = percentile(ours, 0.95);
  double fm = percentile(fts, 0.5), fp = percentile(fts, 0.95);
  std::printf("  reading every chunk file: %.0f ms\n", read_all);
  std::printf("  ours: cold %.0f ms, median %.2f ms, p95 %.2f ms (%zu hits), kept in memory %.1f MB = %.2f x text\n",
              cold, om, op, hits, static_cast<double>(cache_bytes) / 1e6,
              static_cast<double>(cache_bytes) / static_cast<double>(corpus_bytes));
  std::printf("  fts5: fill %.0f ms, median %.2f ms, p95 %.2f ms (%zu hits)\n", fill, fm, fp, fts_hits);
  std::printf("  ours / fts5: median %.2f, p95 %.2f   (below 1: ours is faster)\n", om / fm, op / fp);
  std::printf("  peak RSS so far %ld MB\n", peak_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (size_t n : bench_corpus::chunk_counts(argc, argv))
    if (int rc = run(n)) return rc;
  return 0;
}
