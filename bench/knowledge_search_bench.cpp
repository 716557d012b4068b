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
#include <random>
#include <string>
#include <vector>

#include "knowledge/chunk_cache.h"
#include "knowledge/chunk_index.h"
#include "knowledge/query_terms.h"
#include "knowledge/search.h"
#include "knowledge/utf8_text.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using knowledge::Catalog;
using knowledge::KnowledgeSource;
using knowledge::KnowledgeStore;

const std::vector<std::string> kChineseWords = {
    "知识库", "检索", "增强", "向量", "数据库", "模型", "训练", "推理", "机器学习", "自然语言", "处理", "文档",
    "段落", "摘要", "问题", "答案", "引用", "来源", "页面", "章节", "表格", "图片", "识别", "文字", "系统",
    "用户", "配置", "服务", "接口", "网络", "延迟", "缓存", "索引", "查询", "结果", "排序", "评分", "关键词",
    "语义", "相似度", "分词", "编码", "解码", "注意力", "参数", "优化", "梯度", "损失", "数据清洗", "标注",
    "评测", "基准", "部署", "监控", "日志", "安全", "权限", "隐私", "合规", "审计", "的", "了", "和", "是", "在"};
const std::vector<std::string> kEnglishWords = {
    "knowledge", "retrieval", "augmented", "generation", "vector", "database", "model", "training", "inference",
    "Transformer", "attention", "embedding", "token", "query", "index", "ranking", "score", "latency", "budget",
    "cache", "chunk", "page", "section", "heading", "citation", "source", "document", "summary", "RAG", "LLM",
    "pipeline", "graph", "Knowledge", "Graph", "the", "of", "and", "to", "in", "is", "for", "with", "on", "data"};

const std::vector<std::string> kQueries = {
    "知识库检索增强",      "向量数据库",     "机器学习模型",   "自然语言处理",     "检索增强 模型训练",
    "数据清洗，标注",      "注意力机制参数", "隐私合规审计",   "相似度排序评分",   "缓存索引查询结果",
    "retrieval augmented", "RAG",            "Transformer",    "vector database",  "latency budget",
    "Knowledge Graph",     "embedding model", "citation source", "RAG 知识库",     "LLM 推理延迟",
};

// Words drawn with falling frequency: a few very common, many rare.
class TextMaker {
 public:
  std::string page(size_t target_chars) {
    std::string out;
    size_t chars = 0;
    while (chars < target_chars) {
      bool chinese = rng_() % 3 != 0;
      const auto& words = chinese ? kChineseWords : kEnglishWords;
      size_t i = static_cast<size_t>(std::min<double>(words.size() - 1, std::exponential_distribution<>(0.08)(rng_)));
      out += words[i];
      if (!chinese) out += ' ';
      if (rng_() % 23 == 0) out += chinese ? "。" : ". ";
      if (rng_() % 60 == 0) out += "\n";
      chars += knowledge::char_count(words[i]) + (chinese ? 0 : 1);
    }
    return out;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_{7};
};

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
  constexpr size_t kChunksPerSource = 1000;
  testing_support::TempDir dir;
  KnowledgeStore store(dir.path());
  TextMaker maker;
  Catalog catalog;
  std::vector<std::string> chunk_texts;
  size_t corpus_bytes = 0;

  auto t0 = Clock::now();
  for (size_t s = 0; chunk_texts.size() < target_chunks; ++s) {
    KnowledgeSource source;
    source.id = "source" + std::to_string(s);
    source.libraryId = "lib";
    source.name = source.id + ".pdf";
    source.status = "ready";
    std::string text;
    size_t pages = std::min(kChunksPerSource, target_chunks - chunk_texts.size());
    for (size_t p = 1; p <= pages; ++p) {
      text += "--- 第 " + std::to_string(p) + " 页 ---\n";
      if (p % 10 == 1) text += "## 第" + std::to_string(p / 10 + 1) + "节 概述\n";
      text += maker.page(400 + maker.rng()() % 600) + "\n";
    }
    auto written = knowledge::write_chunk_index(store, source, text);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    source.indexRelPath = written->indexRelPath;
    source.chunkCount = written->chunkCount;
    auto chunks = knowledge::load_source_chunks(store, source).value();
    for (auto& chunk : chunks) {
      corpus_bytes += chunk.text.size();
      chunk_texts.push_back(std::move(chunk.text));
    }
    catalog.sources.push_back(std::move(source));
  }
  if (!knowledge::save_catalog(store, catalog)) return 1;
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
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {10000, 100000};
  for (size_t n : sizes)
    if (int rc = run(n)) return rc;
  return 0;
}
