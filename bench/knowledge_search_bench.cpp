// Keyword search over a realistic knowledge base, beside SQLite FTS5 on the
// same chunks.
//
// Corpus: documents found on this machine, one source each (at most 200
// chunks): text and gzip files of /usr/share/doc, /usr/share/common-licenses,
// man pages of every language (Japanese and Korean among them, troff macros
// stripped) and the Chinese help files; then, for the last 30% of the chunks,
// generated sources whose words follow Zipf's law over the vocabulary of
// those documents (English) and of the Chinese files (runs of Han characters
// cut into words of 2-3 characters), two thirds of them Chinese.
//
// Queries: 50 of 1-4 terms drawn from the corpus: English words of every
// frequency, phrases, dotted and hyphenated tokens, Chinese words and long
// Chinese phrases, Japanese and Korean words, mixed queries.
//
// FTS5: on-disk databases with the trigram and the unicode61 tokenizer, each
// given the query's own terms as phrases joined by OR, ranked by bm25, LIMIT
// 8. Trigram cannot take terms under 3 characters (the two-character runs of
// long Chinese pieces, short words); unicode61 matches whole tokens only, so
// a Chinese word inside a run of Han characters, or part of a word, is not
// found. Their results are not ours: only time compares.
//
// Ours first makes its index of the whole store in the user's cache folder
// (here a temporary XDG_CACHE_HOME), as the product does in the background
// when it starts and finds none, in a process of its own; its time and
// memory are printed.
//
// After an import, in two shapes (BENCH_SHAPES=batches,files; both by
// default), since the index is made differently for each: many small
// documents, the corpus's own files, 50 a command as the page sends a large
// selection; and a few large files in one command, as a user adding a shelf
// of manuals does: the same documents joined in order into 24 files (32 from
// 50 MB on). Either way the files are imported
// through the real binary (started under Xvfb with the fake harness, as the
// end-to-end tests do) from its page; as soon as the last import answers, the knowledge MCP server's search
// tool is called as the harness's agent calls it, on a new connection, timed
// from the connect to the answer's last byte, nothing of the index looked at
// before. Beside FTS5 given the same chunks (for the large files, those the
// chunker makes of them) in one transaction per import command on a new
// database, then its first query on that connection, in the
// program that made it. Each run is a new app and a new process per side,
// sides alternating, one query kind per run in turn (a rare word, a common
// word, a Chinese word, a Chinese pair, two words); the import's wall time
// and the app's CPU, the search after the first, the app's memory before,
// at its peak and once the merges the import started have ended (no change
// of the index's files for 5 s) are printed too. BENCH_BASELINE_BINARY names
// another build's app, run in turn with ours for the import's figures.
// Built without the end-to-end support, or with BENCH_IN_PROCESS=1, ours
// imports in this program instead and is timed from opening the store.
//
// Warm: the queries in rounds, the three sides in a rotating order each
// round; median and p99 over all searches. Cold: the first search in a new
// process (this program started again), the sides alternating, with the
// system's page cache warm (the side's files read just before, as an earlier
// run with pages dropped left most of them out), and again after
// posix_fadvise(DONTNEED) on every file of the side's own folder or database
// (its pages dropped; no root needed). Results of ours are compared with a
// plain scan of every chunk.
//
// Usage: bench_knowledge_search [chunks ...]   (default 10000 100000)
//        bench_knowledge_search --make-snapshot <knowledge folder>
//        bench_knowledge_search --cold-ours <knowledge folder> <query>
//        BENCH_ROUNDS=n warm rounds (default 5), BENCH_COLD_RUNS=n (default 7),
//        BENCH_IMPORT_RUNS=n runs after an import (default 5),
//        BENCH_PARTS=search,import (default both), BENCH_SHAPES=batches,files (default both),
//        BENCH_KEEP_DIR=folder to work in and keep
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef TAVO_BENCH_APP
#include <sys/socket.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "loopback_servers.h"
#include "support/json.h"
#include "support/loopback_client.h"
#include "tavo_app_session.h"
#endif
#include "knowledge/app_store.h"
#include "knowledge/chunk_cache.h"
#include "knowledge/chunk_index.h"
#include "knowledge/libraries.h"
#include "knowledge/query_terms.h"
#include "knowledge/search.h"
#include "knowledge/search_index.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/source_import.h"
#include "knowledge/utf8_text.h"
#include "percentile.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using knowledge::Catalog;
using knowledge::KnowledgeStore;

constexpr size_t kMaxSourceBytes = 200 * 1000;
constexpr double kRealShare = 0.7;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long peak_rss_mb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// CPU time of the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A line of the process's status in MB ("VmRSS", "RssAnon", "RssFile").
long status_mb(const char* field = "VmRSS") {
  auto status = support::read_file("/proc/self/status");
  if (!status) return 0;
  auto at = status->find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::atol(status->c_str() + at + std::strlen(field) + 1) / 1024;
}
long rss_mb() { return status_mb(); }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

// ---------------------------------------------------------------- corpus

std::string read_gzip(const fs::path& path) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0 && out.size() < 4 * kMaxSourceBytes) out.append(buf, n);
  gzclose(f);
  return out;
}

// Troff requests and font escapes out; the words stay.
std::string strip_troff(const std::string& in) {
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    if (end == std::string::npos) end = in.size();
    std::string_view line(in.data() + at, end - at);
    at = end + 1;
    if (line.starts_with(".\\\"") || line.starts_with("'\\\"")) continue;
    if (line.starts_with(".") || line.starts_with("'")) {
      size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      line.remove_prefix(space + 1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        char c = line[i + 1];
        if (c == 'f' && i + 2 < line.size()) {
          i += 2;
          continue;
        }
        if (c == '-' || c == 'e' || c == '&') {
          if (c != '&') out += c == 'e' ? '\\' : '-';
          ++i;
          continue;
        }
      }
      if (line[i] != '"') out += line[i];
    }
    out += '\n';
  }
  return out;
}

std::string cut_utf8(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t n = bytes;
  while (n > 0 && knowledge::is_utf8_continuation(text[n])) --n;
  text.resize(n);
  return text;
}

struct Document {
  std::string name;
  std::string text;
};

// Files in a sorted order, several kinds taken in turn so that every size
// holds all of them.
std::vector<fs::path> document_paths() {
  std::vector<std::vector<fs::path>> kinds(5);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) kinds[0].push_back(it->path());
  for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec)) kinds[1].push_back(e.path());
  for (auto it = fs::recursive_directory_iterator("/usr/share/man", ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto rel = it->path().lexically_relative("/usr/share/man").string();
    (rel.starts_with("man") ? kinds[2] : kinds[3]).push_back(it->path());
  }
  for (const char* p : {"/usr/share/vim/vim90/tutor/tutor.zh_cn.utf-8", "/usr/share/vim/vim90/tutor/tutor.zh.utf-8",
                        "/usr/share/gnupg/help.zh_CN.txt", "/usr/lib/systemd/catalog/systemd.zh_CN.catalog",
                        "/usr/lib/systemd/catalog/systemd.zh_TW.catalog", "/usr/share/gnupg/help.zh_TW.txt"})
    if (fs::exists(p)) kinds[4].push_back(p);
  for (auto& k : kinds) std::sort(k.begin(), k.end());
  // Other languages' man pages first among their kind: Japanese and Korean.
  std::stable_partition(kinds[3].begin(), kinds[3].end(), [](const fs::path& p) {
    auto s = p.string();
    return s.find("/man/ja/") != std::string::npos || s.find("/man/ko/") != std::string::npos;
  });
  std::vector<fs::path> out;
  for (size_t i = 0;; ++i) {
    bool any = false;
    for (size_t k = 0; k < kinds.size(); ++k) {
      // English documents are the most of a real library.
      size_t take = k == 0 || k == 2 ? 3 : 1;
      for (size_t j = 0; j < take; ++j) {
        size_t at = i * take + j;
        if (at < kinds[k].size()) {
          out.push_back(kinds[k][at]);
          any = true;
        }
      }
    }
    if (!any) break;
  }
  return out;
}

std::optional<Document> read_document(const fs::path& path) {
  std::string text;
  if (path.extension() == ".gz") {
    text = read_gzip(path);
  } else {
    auto bytes = support::read_file(path);
    if (!bytes) return std::nullopt;
    text = std::move(*bytes);
  }
  if (text.size() < 300 || text.find('\0') != std::string::npos) return std::nullopt;
  if (path.string().find("/man/") != std::string::npos) text = strip_troff(text);
  text = cut_utf8(std::move(text), kMaxSourceBytes);
  if (!support::is_valid_utf8(text)) return std::nullopt;
  return Document{path.filename().string(), std::move(text)};
}

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Words by falling frequency, drawn with probability 1/rank.
class Zipf {
 public:
  explicit Zipf(std::vector<std::string> ranked) : words_(std::move(ranked)) {
    double sum = 0;
    for (size_t r = 0; r < words_.size(); ++r) cumulative_.push_back(sum += 1.0 / static_cast<double>(r + 1));
  }
  const std::string& draw(std::mt19937& rng) const {
    double x = std::uniform_real_distribution<>(0, cumulative_.back())(rng);
    return words_[std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin()];
  }
  const std::vector<std::string>& words() const { return words_; }
  bool empty() const { return words_.empty(); }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

std::vector<std::string> ranked(const std::unordered_map<std::string, size_t>& counts, size_t keep) {
  std::vector<std::pair<size_t, std::string>> v;
  for (const auto& [w, n] : counts) v.emplace_back(n, w);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size() && i < keep; ++i) out.push_back(v[i].second);
  return out;
}

struct Vocabulary {
  std::unordered_map<std::string, size_t> english, chinese;
  void add(const std::string& text) {
    std::string word;
    for (char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        word += c;
      } else {
        if (word.size() >= 2 && word.size() <= 20) ++english[word];
        word.clear();
      }
    }
    auto cps = code_points(text);
    for (size_t i = 0; i < cps.size();) {
      if (!is_han(cps[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < cps.size() && is_han(cps[end])) ++end;
      // Cut the run into words of two and three characters.
      for (size_t at = i; at + 1 < end;) {
        size_t len = (end - at == 3 || (at * 7 + end) % 3 == 0) && end - at >= 3 ? 3 : 2;
        std::string w;
        for (size_t k = 0; k < len; ++k) w += utf8(cps[at + k]);
        ++chinese[w];
        at += len;
      }
      i = end;
    }
  }
};

std::string generated_text(const Zipf& english, const Zipf& chinese, bool mostly_chinese, size_t chars,
                           std::mt19937& rng) {
  std::string out;
  size_t n = 0;
  size_t sentence = 0;
  while (n < chars) {
    bool zh = !chinese.empty() && (mostly_chinese ? rng() % 10 != 0 : rng() % 10 == 0);
    const std::string& w = zh ? chinese.draw(rng) : english.draw(rng);
    if (!zh && !out.empty() && out.back() != '\n') out += ' ';
    out += w;
    n += knowledge::char_count(w) + 1;
    if (++sentence > 8 + rng() % 12) {
      out += zh ? "。" : ". ";
      sentence = 0;
      if (rng() % 6 == 0) out += "\n";
    }
  }
  return out;
}

struct Corpus {
  Catalog catalog;
  std::vector<std::string> chunk_texts;
  // Per source, in order: its chunks' count (the inserts' batches follow sources).
  std::vector<size_t> source_chunks;
  size_t bytes = 0;
  size_t real_sources = 0;
  Vocabulary vocabulary;
  // Each source's text as a file to import, when set.
  fs::path import_dir;
};

bool add_source(const KnowledgeStore& store, Corpus& corpus, const std::string& name, const std::string& text) {
  knowledge::KnowledgeSource source;
  source.id = "s" + std::to_string(corpus.catalog.sources.size());
  source.libraryId = "lib" + std::to_string(corpus.catalog.sources.size() % 4);
  source.name = name;
  source.status = "ready";
  auto written = knowledge::write_chunk_index(store, source, text);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return false;
  }
  source.indexRelPath = written->indexRelPath;
  source.chunkCount = written->chunkCount;
  auto chunks = knowledge::load_source_chunks(store, source);
  if (!chunks) return false;
  if (!corpus.import_dir.empty()) {
    char file[32];
    std::snprintf(file, sizeof file, "%06zu.txt", corpus.catalog.sources.size());
    if (!support::write_file_atomic(corpus.import_dir / file, text, 0600)) return false;
  }
  corpus.source_chunks.push_back(chunks->size());
  for (auto& chunk : *chunks) {
    corpus.bytes += chunk.text.size();
    corpus.chunk_texts.push_back(std::move(chunk.text));
  }
  corpus.catalog.sources.push_back(std::move(source));
  return true;
}

bool build_corpus(const KnowledgeStore& store, size_t target, Corpus& corpus) {
  const size_t real_target = static_cast<size_t>(static_cast<double>(target) * kRealShare);
  for (const auto& path : document_paths()) {
    if (corpus.chunk_texts.size() >= real_target) break;
    auto doc = read_document(path);
    if (!doc) continue;
    corpus.vocabulary.add(doc->text);
    if (!add_source(store, corpus, doc->name, doc->text)) return false;
  }
  corpus.real_sources = corpus.catalog.sources.size();
  Zipf english(ranked(corpus.vocabulary.english, 30000)), chinese(ranked(corpus.vocabulary.chinese, 30000));
  std::mt19937 rng(11);
  for (size_t n = 0; corpus.chunk_texts.size() < target; ++n) {
    std::string text;
    size_t pages = 5 + rng() % 40;
    for (size_t p = 1; p <= pages; ++p) {
      text += "--- 第 " + std::to_string(p) + " 页 ---\n";
      text += generated_text(english, chinese, n % 3 != 0, 500 + rng() % 700, rng) + "\n";
    }
    if (!add_source(store, corpus, "generated-" + std::to_string(n) + ".pdf", text)) return false;
  }
  auto saved = knowledge::save_catalog(store, corpus.catalog);
  if (!saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
  return saved.has_value();
}

// ---------------------------------------------------------------- queries

std::vector<std::string> make_queries(const Corpus& corpus) {
  std::mt19937 rng(5);
  std::vector<std::string> queries;
  auto english = ranked(corpus.vocabulary.english, 40000);
  auto chinese = ranked(corpus.vocabulary.chinese, 40000);
  auto pick_rank = [&](size_t size) {  // log-uniform over ranks
    double x = std::uniform_real_distribution<>(std::log(20.0), std::log(static_cast<double>(std::max<size_t>(size, 21))))(rng);
    return std::min(size - 1, static_cast<size_t>(std::exp(x)));
  };
  for (int found = 0; found < 12 && !english.empty();) {
    const auto& w = english[pick_rank(english.size())];
    if (w.size() < 4) continue;
    queries.push_back(w);
    ++found;
  }
  auto random_chunk = [&]() -> const std::string& { return corpus.chunk_texts[rng() % corpus.chunk_texts.size()]; };
  // Phrases of 2-3 words as they stand in the text.
  for (int found = 0, tries = 0; found < 8 && tries < 10000; ++tries) {
    const auto& text = random_chunk();
    size_t at = rng() % text.size();
    while (at < text.size() && !std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
    while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
    std::string phrase;
    int words = 0, want = 2 + static_cast<int>(rng() % 2);
    while (at < text.size() && words < want) {
      if (std::isalpha(static_cast<unsigned char>(text[at]))) {
        size_t end = at;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        if (end - at < 3) break;
        if (!phrase.empty()) phrase += ' ';
        phrase.append(text, at, end - at);
        ++words;
        at = end;
      } else if (text[at] == ' ') {
        ++at;
      } else {
        break;
      }
    }
    if (words == want) {
      queries.push_back(phrase);
      ++found;
    }
  }
  // Dotted, hyphenated and address-like tokens: file names, versions, hosts.
  std::vector<std::string> tokens;
  for (size_t c = 0; c < corpus.chunk_texts.size() && tokens.size() < 2000; c += 7) {
    const auto& text = corpus.chunk_texts[c];
    size_t at = 0;
    while (at < text.size()) {
      size_t end = at;
      bool joined = false;
      while (end < text.size()) {
        unsigned char ch = static_cast<unsigned char>(text[end]);
        if (std::isalnum(ch)) {
          ++end;
        } else if ((ch == '.' || ch == '-' || ch == '@' || ch == '_') && end > at && end + 1 < text.size() &&
                   std::isalnum(static_cast<unsigned char>(text[end + 1]))) {
          joined = true;
          ++end;
        } else {
          break;
        }
      }
      if (joined && end - at >= 5 && end - at <= 30) tokens.emplace_back(text, at, end - at);
      at = end + 1;
    }
  }
  for (int i = 0; i < 6 && !tokens.empty(); ++i) queries.push_back(tokens[rng() % tokens.size()]);
  for (int i = 0; i < 10 && !chinese.empty(); ++i) queries.push_back(chinese[pick_rank(chinese.size())]);
  // Runs of 7-10 characters of Han or kana, and Korean words, as they stand.
  auto runs_of = [&](auto is_part, size_t min_chars, size_t max_chars, int count) {
    for (int found = 0, tries = 0; found < count && tries < 200000; ++tries) {
      auto cps = code_points(random_chunk());
      if (cps.empty()) continue;
      size_t at = rng() % cps.size();
      size_t end = at;
      while (end < cps.size() && is_part(cps[end]) && end - at < max_chars) ++end;
      if (end - at < min_chars) continue;
      std::string q;
      for (size_t k = at; k < end; ++k) q += utf8(cps[k]);
      queries.push_back(q);
      ++found;
    }
  };
  runs_of([](char32_t c) { return is_han(c); }, 7, 10, 6);
  runs_of([](char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || is_han(c); }, 3, 8, 2);
  runs_of([](char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }, 2, 5, 2);
  for (int i = 0; queries.size() < 50 && !english.empty() && !chinese.empty(); ++i)
    queries.push_back(english[pick_rank(english.size())] + " " + chinese[pick_rank(chinese.size())]);
  return queries;
}

// ---------------------------------------------------------------- FTS5

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

std::string quoted(const std::string& term) {
  std::string out = "\"";
  for (char c : term) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The query's terms as phrases joined by OR; `skipped` counts the terms the
// tokenizer cannot take.
std::string fts_expression(const std::string& query, bool trigram, size_t& skipped) {
  std::string out;
  for (const auto& term : knowledge::tokenize_query(query)) {
    if (trigram && knowledge::char_count(term) < 3) {
      ++skipped;
      continue;
    }
    if (!trigram && std::none_of(term.begin(), term.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
        })) {
      ++skipped;
      continue;
    }
    if (!out.empty()) out += " OR ";
    out += quoted(term);
  }
  return out;
}

void fill_fts(const fs::path& file, const char* tokenizer, const std::vector<std::string>& texts) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  std::string create = std::string("CREATE VIRTUAL TABLE chunks USING fts5(text, tokenize='") + tokenizer + "')";
  check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db, "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO chunks(text) VALUES (?)", -1, &insert, nullptr), db, "prepare");
  for (const auto& text : texts) {
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  check(sqlite3_exec(db, "INSERT INTO chunks(chunks) VALUES('optimize')", nullptr, nullptr, nullptr), db, "optimize");
  sqlite3_close(db);
}

struct FtsSide {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  explicit FtsSide(const fs::path& file) {
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    check(sqlite3_prepare_v2(db, "SELECT rowid, text FROM chunks WHERE chunks MATCH ? ORDER BY rank LIMIT 8", -1,
                             &select, nullptr),
          db, "prepare");
  }
  ~FtsSide() {
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  size_t run(const std::string& expr) {
    if (expr.empty()) return 0;
    sqlite3_bind_text(select, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) ++rows;
    check(rc, db, "select");
    sqlite3_reset(select);
    return rows;
  }
};

// ---------------------------------------------------------------- cold runs

// Drops this process's view of the files from the page cache.
void drop_cached_pages(const fs::path& root) {
  auto drop = [](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) return drop(root);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) drop(it->path());
}

// Reads the files once, so that a cold run finds them in the page cache
// whatever an earlier run with pages dropped left out.
void load_cached_pages(const fs::path& root) {
  auto load = [](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    static char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  };
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) return load(root);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) load(it->path());
}

// ---------------------------------------------------------------- after an import

// Files per import command, as the page sends them: BENCH_IMPORT_BATCH, set
// by the parent for its children per shape (default 50).
size_t import_batch() {
  const char* v = std::getenv("BENCH_IMPORT_BATCH");
  const long n = v ? std::atol(v) : 50;
  return n > 0 ? static_cast<size_t>(n) : 50;
}

// In the child: the documents imported into a new store in batches, then
// the first search and one after it. Prints the import's seconds, the first
// and the second search's ms, the hits, the memory before the import and
// the peak.
int import_first_child(const fs::path& work, const fs::path& docs, const std::string& query) {
  ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  testing_support::FakeApp app;
  app.data_dir_ = work / "data";
  auto libraries = knowledge::create_library(app, "bench", "");
  if (!libraries) return std::fprintf(stderr, "%s\n", libraries.error().c_str()), 1;
  const std::string library = libraries->at(0).id;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(docs)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const long before = rss_mb();
  auto t = Clock::now();
  const double thread_cpu = thread_cpu_seconds();
  const size_t per_command = import_batch();
  for (size_t at = 0; at < files.size(); at += per_command) {
    std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(at),
                                   files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + per_command)));
    auto imported = knowledge::import_sources(app, library, batch);
    if (!imported) return std::fprintf(stderr, "%s\n", imported.error().c_str()), 1;
    if (!imported->warnings.empty()) return std::fprintf(stderr, "%s\n", imported->warnings[0].c_str()), 1;
  }
  const double import_s = ms_since(t) / 1000;
  const double import_cpu = thread_cpu_seconds() - thread_cpu;
  const long peak_only_import = peak_rss_mb();
  // Timed from the request's arrival: the store as the MCP server opens it
  // on its first request, nothing of the index looked at before.
  t = Clock::now();
  auto store = knowledge::app_knowledge_store(app);
  if (!store) return 1;
  auto first = knowledge::search_knowledge(*store, std::nullopt, query, 8);
  const double first_ms = ms_since(t);
  auto at_first = store->chunk_cache().current_index(*store);
  const size_t segments_at_first = at_first ? at_first->segments.size() : 0;
  at_first.reset();
  t = Clock::now();
  auto second = knowledge::search_knowledge(*store, std::nullopt, query, 8);
  const double second_ms = ms_since(t);
  if (!first || !second || *first != *second) return 1;
  const long peak_import = peak_rss_mb();
  // The merges the imports started, to their end: their memory counts too.
  store->chunk_cache().wait_for_jobs();
  auto index = store->chunk_cache().current_index(*store);
  std::printf("%.3f %.4f %.4f %zu %ld %ld %ld %zu %ld %ld %.3f %ld %zu\n", import_s, first_ms, second_ms, first->size(),
              before, peak_import, peak_rss_mb(), index ? index->segments.size() : 0, status_mb("RssAnon"),
              status_mb("RssFile"), import_cpu, peak_only_import, segments_at_first);
  return 0;
}

#ifdef TAVO_BENCH_APP
// The real binary, as a user meets it: the app started under Xvfb with the
// fake harness, the documents imported through its page in batches, then
// the knowledge MCP server's search tool called as the harness's agent
// calls it, on a new connection, timed from the connect to the whole answer.

std::string app_binary() { return e2e::app_binary().string(); }

// The app's own process: the one running its binary with this home.
pid_t app_process(const fs::path& home, const fs::path& binary) {
  const std::string wanted = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(e.path() / "exe", ec) != fs::weakly_canonical(binary)) continue;
    auto environ = support::read_file(e.path() / "environ");
    if (!environ) continue;
    for (size_t at = 0; at < environ->size();) {
      size_t end = environ->find('\0', at);
      if (end == std::string::npos) end = environ->size();
      if (std::string_view(*environ).substr(at, end - at) == wanted) return std::atoi(name.c_str());
      at = end + 1;
    }
  }
  return -1;
}

// User and system CPU seconds of a process so far.
double process_cpu_seconds(pid_t pid) {
  auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long process_status_mb(pid_t pid, const char* field) {
  auto status = support::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  auto at = status->find(std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status->c_str() + at + std::strlen(field) + 1) / 1024;
}

// One call of the search tool on a new connection: the milliseconds from the
// connect to the answer's last byte, and the answer's body.
std::pair<double, std::string> search_over_mcp(const e2e::LoopbackServer& server, const std::string& query) {
  const std::string body = support::dump_json(
      support::Json{{"jsonrpc", "2.0"},
                    {"id", 7},
                    {"method", "tools/call"},
                    {"params", {{"name", "tavo_knowledge_search"}, {"arguments", {{"query", query}, {"limit", 8}}}}}});
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json, "
      "text/event-stream\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      server.path, body.size(), body);
  auto t = Clock::now();
  int fd = testing_support::connect_loopback(server.port);
  if (fd < 0) return {-1, ""};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[65536];
  size_t head_end = std::string::npos, length = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = answer.find("\r\n\r\n")) != std::string::npos) {
      auto at = answer.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
    }
    if (head_end != std::string::npos && answer.size() >= head_end + 4 + length) break;
  }
  const double ms = ms_since(t);
  ::close(fd);
  if (head_end == std::string::npos || !answer.starts_with("HTTP/1.1 200")) return {-1, answer};
  return {ms, answer.substr(head_end + 4)};
}

// The index's files in the app's cache folder.
size_t index_files(const fs::path& home, const char* ending) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home / ".cache", ec))
    if (e.path().filename().string().ends_with(ending)) ++n;
  return n;
}

// In the child: prints, as import_first_child does, for the app's process.
int import_first_app_child(const fs::path& binary, const fs::path& docs, const std::string& query) {
  // The app keeps its index in its own home's cache folder.
  ::unsetenv("XDG_CACHE_HOME");
  e2e::TavoHome home;
  auto options = home.options();
  options.binary = binary;
  auto session = e2e::Session::start(options);
  if (!session) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
  if (auto page = e2e::wait_for_harness_page(**session); !page)
    return std::fprintf(stderr, "%s\n", page.error().c_str()), 1;
  const pid_t pid = app_process(home.root(), binary);
  if (pid < 0) return std::fprintf(stderr, "the app's process was not found\n"), 1;
  auto servers = e2e::find_loopback_servers(pid, home.zel());
  if (!servers) return std::fprintf(stderr, "%s\n", servers.error().c_str()), 1;
  const e2e::LoopbackServer knowledge_server = servers->at(0);
  auto created = e2e::invoke_from_page(**session, "knowledge_library_create", {{"name", "bench"}, {"description", ""}});
  if (!created || !created->contains("value")) return std::fprintf(stderr, "no library\n"), 1;
  const std::string library = (*created)["value"][0]["id"];
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(docs)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  const long before = process_status_mb(pid, "VmRSS");
  const double cpu_before = process_cpu_seconds(pid);
  auto t = Clock::now();
  const size_t per_command = import_batch();
  for (size_t at = 0; at < files.size(); at += per_command) {
    std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(at),
                                   files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + per_command)));
    auto imported = e2e::invoke_from_page(**session, "knowledge_import", {{"libraryId", library}, {"paths", batch}});
    if (!imported || !imported->contains("value"))
      return std::fprintf(stderr, "import: %s\n", imported ? imported->dump().c_str() : imported.error().c_str()), 1;
  }
  const double import_s = ms_since(t) / 1000;
  const double import_cpu = process_cpu_seconds(pid) - cpu_before;
  const long peak_only_import = process_status_mb(pid, "VmHWM");
  const size_t segments_at_first = index_files(home.root(), ".seg");
  auto [first_ms, first] = search_over_mcp(knowledge_server, query);
  auto [second_ms, second] = search_over_mcp(knowledge_server, query);
  if (first_ms < 0 || second_ms < 0) return std::fprintf(stderr, "search: %s\n", first.c_str()), 1;
  auto parsed = support::parse_json(first);
  size_t hits = 0;
  if (parsed && parsed->contains("result")) hits = (*parsed)["result"]["structuredContent"]["matchCount"].get<size_t>();
  const long peak_import = process_status_mb(pid, "VmHWM");
  // The merges the import started, to their end: no temporary file of the
  // index and no change of its files for 5 s.
  std::string last;
  auto still_since = Clock::now();
  for (auto deadline = Clock::now() + std::chrono::minutes(5); Clock::now() < deadline;) {
    std::string now;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home.root() / ".cache", ec))
      now += e.path().filename().string() + ";";
    if (now != last || now.find(".tmp.") != std::string::npos) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= std::chrono::seconds(5)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("figures: %.3f %.4f %.4f %zu %ld %ld %ld %zu %ld %ld %.3f %ld %zu %ld\n", import_s, first_ms, second_ms,
              hits, before, peak_import, process_status_mb(pid, "VmHWM"), index_files(home.root(), ".seg"),
              process_status_mb(pid, "RssAnon"), process_status_mb(pid, "RssFile"), import_cpu, peak_only_import,
              segments_at_first, process_status_mb(pid, "VmRSS"));
  std::fflush(stdout);
  (void)(*session)->end();
  return 0;
}
#endif

// In the child: the chunks inserted into a new FTS5 database, one
// transaction per batch of sources, then the first query on that
// connection. Prints the inserts' seconds, the query's ms and its rows.
int fts_insert_first_child(const fs::path& db_file, const fs::path& chunks_file, const char* tokenizer,
                           const std::string& expr) {
  auto bytes = support::read_file(chunks_file);
  if (!bytes) return 1;
  sqlite3* db = nullptr;
  auto t = Clock::now();
  check(sqlite3_open(db_file.c_str(), &db), db, "open");
  std::string create = std::string("CREATE VIRTUAL TABLE chunks USING fts5(text, tokenize='") + tokenizer + "')";
  check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db, "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO chunks(text) VALUES (?)", -1, &insert, nullptr), db, "prepare");
  // Per source: a count, then each chunk's length and bytes.
  const char* p = bytes->data();
  const char* end = p + bytes->size();
  auto u32 = [&] {
    uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  for (size_t source = 0; p < end; ++source) {
    if (source % import_batch() == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (uint32_t n = u32(); n > 0; --n) {
      uint32_t length = u32();
      sqlite3_bind_text(insert, 1, p, static_cast<int>(length), SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
      p += length;
    }
    if (source % import_batch() == import_batch() - 1 || p >= end)
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  sqlite3_finalize(insert);
  const double insert_s = ms_since(t) / 1000;
  sqlite3_stmt* select = nullptr;
  t = Clock::now();
  check(sqlite3_prepare_v2(db, "SELECT rowid, text FROM chunks WHERE chunks MATCH ? ORDER BY rank LIMIT 8", -1,
                           &select, nullptr),
        db, "prepare");
  sqlite3_bind_text(select, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
  size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) ++rows;
  check(rc, db, "select");
  const double first_ms = ms_since(t);
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::printf("%.3f %.4f %zu %ld\n", insert_s, first_ms, rows, peak_rss_mb());
  return 0;
}

// In the child: the first search, timed from the opening of the store or
// database to the last result.
int cold_child(int argc, char** argv) {
  // Timed to the results; closing is left out on both sides.
  std::string mode = argv[1];
  auto t = Clock::now();
  if (mode == "--cold-ours" && argc == 4) {
    KnowledgeStore store = knowledge::app_store_at(argv[2]);
    auto r = knowledge::search_knowledge(store, std::nullopt, argv[3], 8);
    double ms = ms_since(t);
    if (!r) return 1;
    std::printf("%.4f %zu\n", ms, r->size());
  } else if (mode == "--make-snapshot" && argc == 3) {
    const long before = rss_mb();
    t = Clock::now();
    KnowledgeStore store = knowledge::app_store_at(argv[2]);
    if (!store.chunk_cache().build_index(store)) return 1;
    std::printf("%.4f %ld %ld %ld %ld\n", ms_since(t), before, peak_rss_mb(), status_mb("RssAnon"), status_mb("RssFile"));
  } else if (mode == "--import-first" && argc == 5) {
    return import_first_child(argv[2], argv[3], argv[4]);
#ifdef TAVO_BENCH_APP
  } else if (mode == "--import-first-app" && argc == 5) {
    return import_first_app_child(argv[2], argv[3], argv[4]);
#endif
  } else if (mode == "--fts-insert-first" && argc == 6) {
    return fts_insert_first_child(argv[2], argv[3], argv[4], argv[5]);
  } else if (mode == "--cold-fts" && argc == 4) {
    FtsSide side(argv[2]);
    size_t hits = side.run(argv[3]);
    std::printf("%.4f %zu\n", ms_since(t), hits);
  } else {
    return 2;
  }
  return 0;
}

double run_cold(const std::vector<std::string>& args) {
  auto r = support::run_and_capture("/proc/self/exe", args);
  if (!r || r->wait_status != 0) {
    std::fprintf(stderr, "cold run failed: %s\n", r ? r->err.c_str() : "not started");
    std::exit(1);
  }
  return std::atof(r->out.c_str());
}

// ---------------------------------------------------------------- run

// Every ready source read afresh, every chunk scored, a stable sort.
std::vector<knowledge::SearchHit> plain_search(const KnowledgeStore& store, const Catalog& catalog,
                                               const std::string& query) {
  auto trimmed = std::string(support::trim_unicode(query));
  auto terms = knowledge::tokenize_query(trimmed);
  auto lowered_query = knowledge::unicode_lower(trimmed);
  std::vector<knowledge::SearchHit> hits;
  for (const auto& source : catalog.sources) {
    auto chunks = knowledge::load_source_chunks(store, source);
    if (!chunks) continue;
    for (const auto& c : *chunks) {
      uint64_t score = knowledge::score_chunk_text(knowledge::unicode_lower(c.text), terms, lowered_query);
      if (score > 0) hits.push_back({source.id, source.name, c.id, c.text, c.page, c.section, score});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  hits.resize(std::min<size_t>(hits.size(), 8));
  return hits;
}

struct Figures {
  std::vector<double> times;
  size_t hits = 0;
  double median() const { return percentile(times, 0.5); }
  double p99() const { return percentile(times, 0.99); }
};

void print_side(const char* name, const Figures& warm, const Figures& cold, const Figures& dropped) {
  std::printf("  %-15s warm median %8.3f ms  p99 %8.3f ms | cold median %8.2f ms  p99 %8.2f ms | pages dropped "
              "median %8.2f ms  p99 %8.2f ms  (%zu hits)\n",
              name, warm.median(), warm.p99(), cold.median(), cold.p99(), dropped.median(), dropped.p99(), warm.hits);
}

void print_ratio(const char* name, const Figures& ours_warm, const Figures& ours_cold, const Figures& ours_dropped,
                 const Figures& warm, const Figures& cold, const Figures& dropped) {
  std::printf("  ours / %-10s warm median %.2f  p99 %.2f | cold median %.2f  p99 %.2f | dropped median %.2f  p99 %.2f"
              "   (below 1: ours is faster)\n",
              name, ours_warm.median() / warm.median(), ours_warm.p99() / warm.p99(), ours_cold.median() / cold.median(),
              ours_cold.p99() / cold.p99(), ours_dropped.median() / dropped.median(), ours_dropped.p99() / dropped.p99());
}

std::vector<std::string> run_child(const std::vector<std::string>& args) {
  auto r = support::run_and_capture("/proc/self/exe", args);
  if (!r || r->wait_status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), r ? r->err.c_str() : "not started");
    std::exit(1);
  }
  // The app a child starts writes to the same output: its figures follow the last "figures:".
  std::string out = r->out;
  if (auto at = out.rfind("figures:"); at != std::string::npos) out = out.substr(at + 8);
  std::vector<std::string> words;
  std::string word;
  for (char c : out + " ") {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// "low-high (median m)".
std::string range_of(std::vector<double> v, const char* format) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char a[32], b[32], m[32];
  std::snprintf(a, sizeof a, format, v.front());
  std::snprintf(b, sizeof b, format, v.back());
  std::snprintf(m, sizeof m, format, percentile(v, 0.5));
  if (v.front() == v.back()) return a;
  return std::string(a) + "-" + b + " (median " + m + ")";
}

// Chunk texts per source, packed for the FTS5 side: per source a count, then
// each chunk's length and bytes.
void pack_chunks(const fs::path& file, const std::vector<std::vector<std::string_view>>& sources) {
  std::string packed;
  auto put_u32 = [&](size_t v) {
    auto w = static_cast<uint32_t>(v);
    packed.append(reinterpret_cast<const char*>(&w), 4);
  };
  for (const auto& chunks : sources) {
    put_u32(chunks.size());
    for (auto text : chunks) {
      put_u32(text.size());
      packed += text;
    }
  }
  if (!support::write_file_atomic(file, packed, 0600)) std::fprintf(stderr, "cannot write the chunks\n"), std::exit(1);
}

// A way documents come: where they are, the chunks FTS5 is given for them,
// and files per import command.
struct ImportShape {
  std::string name;
  fs::path docs;
  fs::path chunks_file;
  size_t per_command = 50;
};

// Many small documents, imported 50 a command as the page sends a large
// selection: the corpus's own files.
ImportShape small_documents_shape(const fs::path& dir, const Corpus& corpus) {
  std::vector<std::vector<std::string_view>> sources;
  for (size_t source = 0, chunk = 0; source < corpus.source_chunks.size(); ++source) {
    auto& chunks = sources.emplace_back();
    for (size_t k = 0; k < corpus.source_chunks[source]; ++k, ++chunk) chunks.push_back(corpus.chunk_texts[chunk]);
  }
  ImportShape shape{.name = "many small documents, 50 a command", .docs = corpus.import_dir,
                    .chunks_file = dir / "chunks.bin", .per_command = 50};
  pack_chunks(shape.chunks_file, sources);
  return shape;
}

// A few large files in one command, as a user adding a shelf of manuals:
// the corpus's files joined in order into 24 files (32 from 50 MB on), and
// FTS5 given the chunks the chunker makes of them.
ImportShape large_files_shape(const fs::path& dir, const Corpus& corpus) {
  ImportShape shape{.name = "", .docs = dir / "large-documents", .chunks_file = dir / "large-chunks.bin",
                    .per_command = 0};
  fs::create_directories(shape.docs);
  std::vector<fs::path> small;
  for (const auto& e : fs::directory_iterator(corpus.import_dir)) small.push_back(e.path());
  std::sort(small.begin(), small.end());
  const size_t files = corpus.bytes < 50'000'000 ? 24 : 32;
  size_t total = 0;
  for (const auto& f : small) total += fs::file_size(f);
  std::vector<std::string> texts(1);
  for (const auto& f : small) {
    if (texts.back().size() >= total / files && texts.size() < files) texts.emplace_back();
    if (!texts.back().empty()) texts.back() += "\n\n";
    texts.back() += support::read_file(f).value();
  }
  fs::create_directories(dir / "large-store");
  KnowledgeStore scratch(dir / "large-store");
  std::vector<std::vector<std::string>> chunk_texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "manual-%02zu.txt", i);
    if (!support::write_file_atomic(shape.docs / name, texts[i], 0600))
      std::fprintf(stderr, "cannot write %s\n", name), std::exit(1);
    knowledge::KnowledgeSource source;
    source.id = "m" + std::to_string(i);
    source.libraryId = "lib";
    source.name = name;
    source.status = "ready";
    auto written = knowledge::write_chunk_index(scratch, source, texts[i]);
    if (!written) std::fprintf(stderr, "%s\n", written.error().c_str()), std::exit(1);
    source.indexRelPath = written->indexRelPath;
    auto chunks = knowledge::load_source_chunks(scratch, source);
    if (!chunks) std::fprintf(stderr, "%s\n", chunks.error().c_str()), std::exit(1);
    auto& out = chunk_texts.emplace_back();
    for (auto& c : *chunks) out.push_back(std::move(c.text));
  }
  std::vector<std::vector<std::string_view>> sources;
  size_t chunks = 0;
  for (const auto& source : chunk_texts) {
    sources.emplace_back(source.begin(), source.end());
    chunks += source.size();
  }
  pack_chunks(shape.chunks_file, sources);
  shape.per_command = texts.size();
  shape.name = fmt::format("{} large files ({:.1f} MB, {} chunks) in one command", texts.size(),
                           static_cast<double>(total) / 1e6, chunks);
  return shape;
}

void run_import_shape(const fs::path& dir, const ImportShape& shape,
                      const std::vector<std::pair<std::string, std::string>>& kinds);

// The first search after importing the documents, beside FTS5's first query
// after inserting their chunks; new stores and databases per run. Each shape
// of BENCH_SHAPES in turn (batches,files: both by default).
void run_after_import(const fs::path& dir, const Corpus& corpus, const std::vector<std::string>& queries,
                      const std::vector<std::string>& trigram_expr, const std::vector<std::string>& unicode_expr) {
  (void)queries;
  (void)trigram_expr;
  (void)unicode_expr;
  // One query of each kind per run, in turn.
  std::vector<std::pair<std::string, std::string>> kinds;
  {
    auto english = ranked(corpus.vocabulary.english, 40000);
    auto chinese = ranked(corpus.vocabulary.chinese, 40000);
    auto pick = [](const std::vector<std::string>& words, size_t from, auto fits) {
      for (size_t i = std::min(from, words.size()); i < words.size(); ++i)
        if (fits(words[i])) return words[i];
      return std::string();
    };
    auto letters = [](size_t n) { return [n](const std::string& w) { return w.size() >= n; }; };
    auto han = [](size_t n) { return [n](const std::string& w) { return knowledge::char_count(w) == n; }; };
    kinds = {{"rare word", pick(english, english.size() * 4 / 5, letters(6))},
             {"common word", pick(english, 20, letters(5))},
             {"Chinese word", pick(chinese, chinese.size() / 10, han(3))},
             {"Chinese pair", pick(chinese, 0, han(2))},
             {"two words", pick(english, 200, letters(5)) + " " + pick(chinese, 300, han(2))}};
  }
  const std::string shapes = std::getenv("BENCH_SHAPES") ? std::getenv("BENCH_SHAPES") : "batches,files";
  std::vector<ImportShape> chosen;
  if (shapes.find("batches") != std::string::npos) chosen.push_back(small_documents_shape(dir, corpus));
  if (shapes.find("files") != std::string::npos) chosen.push_back(large_files_shape(dir, corpus));
  for (const auto& shape : chosen) {
    ::setenv("BENCH_IMPORT_BATCH", std::to_string(shape.per_command).c_str(), 1);
    run_import_shape(dir, shape, kinds);
  }
}

void run_import_shape(const fs::path& dir, const ImportShape& shape,
                      const std::vector<std::pair<std::string, std::string>>& kinds) {
  const fs::path& chunks_file = shape.chunks_file;
  std::printf("  after an import of %s:\n", shape.name.c_str());
#ifdef TAVO_BENCH_APP
  const bool through_app = !std::getenv("BENCH_IN_PROCESS");
#else
  const bool through_app = false;
  auto app_binary = [] { return std::string(); };
#endif
  std::printf("  after an import: ours %s\n", through_app ? "through the real binary: imported through its page, "
                                                           "searched through its MCP port on a new connection"
                                                         : "in this program, timed from opening the store");
  const int runs = env_int("BENCH_IMPORT_RUNS", 5);
  std::vector<double> ours_first, ours_second, ours_import, ours_import_cpu, ours_peak, ours_base, ours_peak_jobs,
      ours_segments, ours_anon, ours_file, ours_peak_import_only, ours_segments_first, tri_first, tri_insert, uni_first, uni_insert, tri_ratio, uni_ratio;
  std::map<std::string, std::vector<double>> kind_tri, kind_uni;
  std::vector<double> ours_settled, ours_added_peak, base_import, base_first, base_cpu, base_added_peak;
  // BENCH_BASELINE_BINARY: another build's app, run in turn with ours.
  const std::string baseline = through_app && std::getenv("BENCH_BASELINE_BINARY")
                                   ? fs::absolute(std::getenv("BENCH_BASELINE_BINARY")).string()
                                   : std::string();
  for (int run = 0; run < runs; ++run) {
    const auto& [kind, query] = kinds[static_cast<size_t>(run) % kinds.size()];
    size_t skipped = 0;
    const std::string tri_expr = fts_expression(query, true, skipped), uni_expr = fts_expression(query, false, skipped);
    double ours = 0, tri = -1, uni = -1;
    const int sides = baseline.empty() ? 3 : 4;
    for (int side = 0; side < sides; ++side) {
      const int s = (side + run) % sides;
      const fs::path work = dir / "after-import";
      std::error_code ec;
      fs::remove_all(work, ec);
      fs::create_directories(work);
      if (s == 0) {
        auto w = through_app ? run_child({"--import-first-app", app_binary(), shape.docs.string(), query})
                             : run_child({"--import-first", work.string(), shape.docs.string(), query});
        ours_import.push_back(std::atof(w.at(0).c_str()));
        ours_first.push_back(ours = std::atof(w.at(1).c_str()));
        ours_second.push_back(std::atof(w.at(2).c_str()));
        ours_base.push_back(std::atof(w.at(4).c_str()));
        ours_peak.push_back(std::atof(w.at(5).c_str()));
        if (w.size() > 12) {
          ours_peak_jobs.push_back(std::atof(w.at(6).c_str()));
          ours_segments.push_back(std::atof(w.at(7).c_str()));
          ours_anon.push_back(std::atof(w.at(8).c_str()));
          ours_file.push_back(std::atof(w.at(9).c_str()));
          ours_import_cpu.push_back(std::atof(w.at(10).c_str()));
          ours_peak_import_only.push_back(std::atof(w.at(11).c_str()));
          ours_segments_first.push_back(std::atof(w.at(12).c_str()));
        }
        // Through the app: its resident memory once the merges ended.
        if (w.size() > 13) ours_settled.push_back(std::atof(w.at(13).c_str()) - std::atof(w.at(4).c_str()));
        ours_added_peak.push_back(std::atof(w.at(6).c_str()) - std::atof(w.at(4).c_str()));
        std::printf("    run %d, ours: import %.2f s (CPU %.2f s), first search %.2f ms, next %.2f ms, %s hits; memory "
                    "%s MB before, peak %s MB at the import's end, %s MB once merges ended%s%s MB now\n",
                    run + 1, std::atof(w.at(0).c_str()), w.size() > 10 ? std::atof(w.at(10).c_str()) : 0.0,
                    ours_first.back(), ours_second.back(), w.at(3).c_str(), w.at(4).c_str(),
                    w.size() > 11 ? w.at(11).c_str() : "-", w.at(6).c_str(), w.size() > 13 ? ", resident " : "",
                    w.size() > 13 ? w.at(13).c_str() : "");
      } else if (s == 3) {
        auto w = run_child({"--import-first-app", baseline, shape.docs.string(), query});
        base_import.push_back(std::atof(w.at(0).c_str()));
        base_first.push_back(std::atof(w.at(1).c_str()));
        base_cpu.push_back(std::atof(w.at(10).c_str()));
        base_added_peak.push_back(std::atof(w.at(6).c_str()) - std::atof(w.at(4).c_str()));
        std::printf("    run %d, baseline: import %.2f s (CPU %.2f s), first search %.2f ms\n", run + 1,
                    base_import.back(), base_cpu.back(), base_first.back());
      } else if (!(s == 1 ? tri_expr : uni_expr).empty()) {
        auto w = run_child({"--fts-insert-first", (work / "fts.db").string(), chunks_file.string(),
                            s == 1 ? "trigram" : "unicode61", s == 1 ? tri_expr : uni_expr});
        (s == 1 ? tri_insert : uni_insert).push_back(std::atof(w.at(0).c_str()));
        (s == 1 ? tri_first : uni_first).push_back(std::atof(w.at(1).c_str()));
        (s == 1 ? tri : uni) = std::atof(w.at(1).c_str());
      }
      fs::remove_all(work, ec);
    }
    std::printf("    run %d, %s [%s]: ours %.2f ms, trigram %.2f ms, unicode61 %.2f ms\n", run + 1, kind.c_str(),
                query.c_str(), ours, tri, uni);
    std::fflush(stdout);
    if (tri > 0) tri_ratio.push_back(ours / tri), kind_tri[kind].push_back(ours / tri);
    if (uni > 0) uni_ratio.push_back(ours / uni), kind_uni[kind].push_back(ours / uni);
  }
  for (const auto& [kind, query] : kinds)
    std::printf("    %s: ours / trigram %s, ours / unicode61 %s\n", kind.c_str(), range_of(kind_tri[kind], "%.3f").c_str(),
                range_of(kind_uni[kind], "%.3f").c_str());
  std::printf("  after an import, %d runs (ranges):\n", runs);
  std::printf("    ours: import %s s (%s), first search %s ms, the next %s ms; memory %s MB before"
              " the import, peak %s MB\n",
              range_of(ours_import, "%.1f").c_str(), shape.name.c_str(), range_of(ours_first, "%.2f").c_str(),
              range_of(ours_second, "%.2f").c_str(), range_of(ours_base, "%.0f").c_str(),
              range_of(ours_peak, "%.0f").c_str());
  if (!ours_peak_jobs.empty())
    std::printf("    ours: the importing thread's CPU %s s; peak at the import's end %s MB; index segments at the"
                " first search %s; once the merges ended, peak %s MB, index segments %s, resident %s MB anonymous"
                " and %s MB of files\n",
                range_of(ours_import_cpu, "%.2f").c_str(), range_of(ours_peak_import_only, "%.0f").c_str(),
                range_of(ours_segments_first, "%.0f").c_str(), range_of(ours_peak_jobs, "%.0f").c_str(),
                range_of(ours_segments, "%.0f").c_str(), range_of(ours_anon, "%.0f").c_str(),
                range_of(ours_file, "%.0f").c_str());
  std::printf("    ours: memory added at its peak %s MB, still added once the merges ended %s MB\n",
              range_of(ours_added_peak, "%.0f").c_str(), range_of(ours_settled, "%.0f").c_str());
  if (!base_import.empty()) {
    std::vector<double> wall, cpu;
    for (size_t i = 0; i < base_import.size() && i < ours_import.size(); ++i) {
      wall.push_back(ours_import[i] / base_import[i]);
      if (i < ours_import_cpu.size()) cpu.push_back(ours_import_cpu[i] / base_cpu[i]);
    }
    std::printf("    baseline %s: import %s s (CPU %s s), first search %s ms, memory added at its peak %s MB;"
                " ours / baseline per run: import %s, CPU %s\n",
                baseline.c_str(), range_of(base_import, "%.2f").c_str(), range_of(base_cpu, "%.2f").c_str(),
                range_of(base_first, "%.2f").c_str(), range_of(base_added_peak, "%.0f").c_str(),
                range_of(wall, "%.2f").c_str(), range_of(cpu, "%.2f").c_str());
  }
  std::printf("    fts5 trigram: inserts %s s, first query %s ms; unicode61: inserts %s s, first query %s ms\n",
              range_of(tri_insert, "%.1f").c_str(), range_of(tri_first, "%.2f").c_str(),
              range_of(uni_insert, "%.1f").c_str(), range_of(uni_first, "%.2f").c_str());
  std::printf("    first search, ours / trigram %s, ours / unicode61 %s   (below 1: ours is faster)\n",
              range_of(tri_ratio, "%.3f").c_str(), range_of(uni_ratio, "%.3f").c_str());
  std::fflush(stdout);
}

int run(size_t target_chunks) {
  testing_support::TempDir temp;
  // BENCH_KEEP_DIR names a folder to work in and keep, to look at one side by hand.
  const char* keep = std::getenv("BENCH_KEEP_DIR");
  const fs::path dir = keep ? fs::absolute(keep) : temp.path();
  if (keep) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  }
  fs::path store_dir = dir / "knowledge";
  fs::create_directories(store_dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  const std::string parts = std::getenv("BENCH_PARTS") ? std::getenv("BENCH_PARTS") : "search,import";
  Corpus corpus;
  if (parts.find("import") != std::string::npos) {
    corpus.import_dir = dir / "documents";
    fs::create_directories(corpus.import_dir);
  }
  auto t0 = Clock::now();
  {
    KnowledgeStore writer(store_dir);
    if (!build_corpus(writer, target_chunks, corpus)) return 1;
  }
  std::printf("chunks %zu in %zu sources (%zu real documents), text %.1f MB (built in %.1f s)\n",
              corpus.chunk_texts.size(), corpus.catalog.sources.size(), corpus.real_sources,
              static_cast<double>(corpus.bytes) / 1e6, ms_since(t0) / 1000);
  auto queries = make_queries(corpus);
  if (std::getenv("BENCH_VERBOSE"))
    for (const auto& q : queries) std::printf("    query [%s]\n", q.c_str());

  std::vector<std::string> trigram_expr, unicode_expr;
  size_t trigram_skipped = 0, unicode_skipped = 0, trigram_empty = 0, unicode_empty = 0;
  for (const auto& q : queries) {
    trigram_expr.push_back(fts_expression(q, true, trigram_skipped));
    unicode_expr.push_back(fts_expression(q, false, unicode_skipped));
    trigram_empty += trigram_expr.back().empty();
    unicode_empty += unicode_expr.back().empty();
  }
  std::printf("  %zu queries; terms trigram cannot take (under 3 characters): %zu, queries left with none: %zu;"
              " unicode61 queries left with none: %zu\n",
              queries.size(), trigram_skipped, trigram_empty, unicode_empty);
  (void)unicode_skipped;

  if (!corpus.import_dir.empty()) run_after_import(dir, corpus, queries, trigram_expr, unicode_expr);
  if (parts.find("search") == std::string::npos) return 0;

  // The snapshot, made in a process of its own: its time and memory.
  {
    auto w = run_child({"--make-snapshot", store_dir.string()});
    std::printf("  ours: index made from the whole store in %.1f s, memory %s MB before, peak %s MB (after: %s MB"
                " anonymous, %s MB of files)\n",
                std::atof(w.at(0).c_str()) / 1000, w.at(1).c_str(), w.at(2).c_str(), w.at(3).c_str(), w.at(4).c_str());
  }

  auto fill_start = Clock::now();
  fs::path trigram_db = dir / "trigram.db", unicode_db = dir / "unicode61.db";
  fill_fts(trigram_db, "trigram", corpus.chunk_texts);
  fill_fts(unicode_db, "unicode61", corpus.chunk_texts);
  std::printf("  fts5 databases filled in %.1f s (trigram %.0f MB, unicode61 %.0f MB on disk)\n",
              ms_since(fill_start) / 1000, static_cast<double>(fs::file_size(trigram_db)) / 1e6,
              static_cast<double>(fs::file_size(unicode_db)) / 1e6);

  // Cold: a new process per search, the sides alternating.
  const int cold_runs = env_int("BENCH_COLD_RUNS", 7);
  Figures ours_cold, tri_cold, uni_cold, ours_dropped, tri_dropped, uni_dropped;
  for (int run = 0; run < cold_runs; ++run) {
    size_t q = (static_cast<size_t>(run) * 7) % queries.size();
    while (trigram_expr[q].empty() || unicode_expr[q].empty()) q = (q + 1) % queries.size();
    for (int side = 0; side < 3; ++side) {
      int s = (side + run) % 3;
      if (s == 0) {
        load_cached_pages(store_dir);
        load_cached_pages(dir / "cache");
        ours_cold.times.push_back(run_cold({"--cold-ours", store_dir.string(), queries[q]}));
        drop_cached_pages(store_dir);
        drop_cached_pages(dir / "cache");
        ours_dropped.times.push_back(run_cold({"--cold-ours", store_dir.string(), queries[q]}));
      } else {
        const auto& db = s == 1 ? trigram_db : unicode_db;
        const auto& expr = s == 1 ? trigram_expr[q] : unicode_expr[q];
        load_cached_pages(db);
        (s == 1 ? tri_cold : uni_cold).times.push_back(run_cold({"--cold-fts", db.string(), expr}));
        drop_cached_pages(db);
        (s == 1 ? tri_dropped : uni_dropped).times.push_back(run_cold({"--cold-fts", db.string(), expr}));
      }
    }
  }

  // Warm: rounds over the queries, the sides in turn.
  KnowledgeStore store = knowledge::app_store_at(store_dir);
  FtsSide trigram(trigram_db), unicode(unicode_db);
  for (const auto& q : queries) (void)knowledge::search_knowledge(store, std::nullopt, q, 8);
  for (size_t i = 0; i < queries.size(); ++i) {
    trigram.run(trigram_expr[i]);
    unicode.run(unicode_expr[i]);
  }
  const int rounds = env_int("BENCH_ROUNDS", 5);
  Figures ours, tri, uni;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 3; ++side) {
      int s = (side + round) % 3;
      for (size_t i = 0; i < queries.size(); ++i) {
        auto t = Clock::now();
        if (s == 0) {
          auto r = knowledge::search_knowledge(store, std::nullopt, queries[i], 8);
          ours.times.push_back(ms_since(t));
          ours.hits += r ? r->size() : 0;
        } else if (s == 1) {
          if (trigram_expr[i].empty()) continue;
          tri.hits += trigram.run(trigram_expr[i]);
          tri.times.push_back(ms_since(t));
        } else {
          if (unicode_expr[i].empty()) continue;
          uni.hits += unicode.run(unicode_expr[i]);
          uni.times.push_back(ms_since(t));
        }
      }
    }
  }
  size_t cache_bytes = store.chunk_cache().memory_bytes();
  size_t snapshot_bytes = 0;
  if (auto index = store.chunk_cache().current_index(store))
    for (const auto& segment : index->segments) snapshot_bytes += segment.snapshot->mapped_bytes();

  size_t same = 0;
  for (const auto& q : queries) {
    auto fast = knowledge::search_knowledge(store, std::nullopt, q, 8);
    same += fast && *fast == plain_search(store, corpus.catalog, q);
  }

  print_side("ours", ours, ours_cold, ours_dropped);
  print_side("fts5 trigram", tri, tri_cold, tri_dropped);
  print_side("fts5 unicode61", uni, uni_cold, uni_dropped);
  print_ratio("trigram", ours, ours_cold, ours_dropped, tri, tri_cold, tri_dropped);
  print_ratio("unicode61", ours, ours_cold, ours_dropped, uni, uni_cold, uni_dropped);
  std::printf("  ours: results equal to the plain scan for %zu of %zu queries; parsed chunks in memory %.1f MB,"
              " snapshot mapped %.1f MB = %.2f x text; peak RSS %ld MB\n",
              same, queries.size(), static_cast<double>(cache_bytes) / 1e6, static_cast<double>(snapshot_bytes) / 1e6,
              static_cast<double>(snapshot_bytes) / static_cast<double>(corpus.bytes), peak_rss_mb());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--")) return cold_child(argc, argv);
  if (auto load = support::read_file("/proc/loadavg")) std::printf("machine load: %s", load->c_str());
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {10000, 100000};
  for (size_t n : sizes)
    if (int rc = run(n)) return rc;
  return 0;
}
