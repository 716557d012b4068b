/*
 * Builds a reproducible corpus: TextMaker draws page text from the word lists with a fixed-seed
 * generator, build_corpus groups pages into sources, writes each source's index through the store
 * and reads its chunks back into Corpus, and chunk_counts picks the sizes to build. A Corpus is
 * filled only by build_corpus, whose catalog save comes last.
 */
#pragma once
// A synthetic knowledge base for the timing programs: mixed Chinese and
// English text with page markers and headings, words drawn with falling
// frequency, written through the store in sources of 1000 chunks and one
// catalog save at the end.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "knowledge/chunk_index.h"
#include "knowledge/store.h"
#include "knowledge/utf8_text.h"

namespace bench_corpus {

inline const std::vector<std::string> kChineseWords = {
    "知识库", "检索", "增强", "向量", "数据库", "模型", "训练", "推理", "机器学习", "自然语言", "处理", "文档",
    "段落", "摘要", "问题", "答案", "引用", "来源", "页面", "章节", "表格", "图片", "识别", "文字", "系统",
    "用户", "配置", "服务", "接口", "网络", "延迟", "缓存", "索引", "查询", "结果", "排序", "评分", "关键词",
    "语义", "相似度", "分词", "编码", "解码", "注意力", "参数", "优化", "梯度", "损失", "数据清洗", "标注",
    "评测", "基准", "部署", "监控", "日志", "安全", "权限", "隐私", "合规", "审计", "的", "了", "和", "是", "在"};
inline const std::vector<std::string> kEnglishWords = {
    "knowledge", "retrieval", "augmented", "generation", "vector", "database", "model", "training", "inference",
    "Transformer", "attention", "embedding", "token", "query", "index", "ranking", "score", "latency", "budget",
    "cache", "chunk", "page", "section", "heading", "citation", "source", "document", "summary", "RAG", "LLM",
    "pipeline", "graph", "Knowledge", "Graph", "the", "of", "and", "to", "in", "is", "for", "with", "on", "data"};

inline const std::vector<std::string> kQueries = {
    "知识库检索增强",      "向量数据库",     "机器学习模型",   "自然语言处理",     "检索增强 模型训练",
    "数据清洗，标注",      "注意力机制参数", "隐私合规审计",   "相似度排序评分",   "缓存索引查询结果",
    "retrieval augmented", "RAG",            "Transformer",    "vector database",  "latency budget",
    "Knowledge Graph",     "embedding model", "citation source", "RAG 知识库",     "LLM 推理延迟",
};

class TextMaker {
 public:
  std::string page(size_t target_chars) {
    std::string out;
    size_t chars = 0;
    while (chars < target_chars) {
      // Two words in three are Chinese: remainders 1 and 2 pick Chinese, 0 picks English.
      bool chinese = rng_() % 3 != 0;
      const auto& words = chinese ? kChineseWords : kEnglishWords;
      // Draws with rate 0.08 average 12.5, so words near the front of a list are the common ones;
      // a draw past the end is clamped to the last word, and the cast truncates, so 3.9 picks
      // index 3.
      size_t i = static_cast<size_t>(std::min<double>(words.size() - 1, std::exponential_distribution<>(0.08)(rng_)));
      out += words[i];
      if (!chinese) out += ' ';
      if (rng_() % 23 == 0) out += chinese ? "。" : ". ";
      if (rng_() % 60 == 0) out += "\n";
      // Counts characters, not UTF-8 bytes, and leaves out the added punctuation and newlines; an
      // English word counts one more for its space. A page can overshoot its target by one word.
      chars += knowledge::char_count(words[i]) + (chinese ? 0 : 1);
    }
    return out;
  }
  std::mt19937& rng() { return rng_; }

 private:
  // Fixed seed 7: the same calls give the same text on every run.
  std::mt19937 rng_{7};
};

struct Corpus {
  knowledge::Catalog catalog;
  std::vector<std::string> chunk_texts;
  size_t bytes = 0;
};

// About one chunk per page; false (with a line on standard error) when the
// store refuses a write.
inline bool build_corpus(const knowledge::KnowledgeStore& store, size_t target_chunks, Corpus& out) {
  // The last source takes the remainder: a target of 2500 gives sources of 1000, 1000 and 500
  // pages.
  constexpr size_t kChunksPerSource = 1000;
  TextMaker maker;
  // The loop tests chunks read back, not pages written, so a source that chunks into fewer pieces
  // leads to more sources.
  for (size_t s = 0; out.chunk_texts.size() < target_chunks; ++s) {
    knowledge::KnowledgeSource source;
    source.id = "source" + std::to_string(s);
    source.libraryId = "lib";
    source.name = source.id + ".pdf";
    source.status = "ready";
    std::string text;
    size_t pages = std::min(kChunksPerSource, target_chunks - out.chunk_texts.size());
    for (size_t p = 1; p <= pages; ++p) {
      text += "--- 第 " + std::to_string(p) + " 页 ---\n";
      // A heading opens every tenth page: pages 1, 11 and 21 get sections 1, 2 and 3.
      if (p % 10 == 1) text += "## 第" + std::to_string(p / 10 + 1) + "节 概述\n";
      // Between 400 and 999 counted characters per page.
      text += maker.page(400 + maker.rng()() % 600) + "\n";
    }
    auto written = knowledge::write_chunk_index(store, source, text);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return false;
    }
    // Filled in before the read-back, which is given this source.
    source.indexRelPath = written->indexRelPath;
    source.chunkCount = written->chunkCount;
    auto chunks = knowledge::load_source_chunks(store, source);
    if (!chunks) {
      std::fprintf(stderr, "%s\n", chunks.error().c_str());
      return false;
    }
    for (auto& chunk : *chunks) {
      out.bytes += chunk.text.size();
      out.chunk_texts.push_back(std::move(chunk.text));
    }
    out.catalog.sources.push_back(std::move(source));
  }
  // Runs once after every source is written; a failed write returns before it.
  auto saved = knowledge::save_catalog(store, out.catalog);
  if (!saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
  return saved.has_value();
}

// The chunk counts named on the command line, 10^4 and 10^5 when none is.
inline std::vector<size_t> chunk_counts(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {10000, 100000};
  return sizes;
}

}  // namespace bench_corpus
