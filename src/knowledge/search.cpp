#include "knowledge/search.h"

#include <algorithm>
#include <limits>

#include "knowledge/chunk_index.h"
#include "knowledge/query_terms.h"
#include "knowledge/text_input.h"
#include "knowledge/utf8_text.h"

namespace knowledge {
namespace {

constexpr uint64_t kShortTermWeight = 2;
constexpr uint64_t kLongTermWeight = 5;
constexpr size_t kShortTermMaxChars = 3;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t count_occurrences(std::string_view text, std::string_view term) {
  if (term.empty()) return 0;
  uint64_t count = 0;
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size())) ++count;
  return count;
}

// The best hits so far, in final order; equal scores keep the order found.
class TopHits {
 public:
  explicit TopHits(size_t capacity) : capacity_(capacity) {}

  bool wants(uint64_t score) const { return hits_.size() < capacity_ || score > hits_.back().score; }

  void add(SearchHit hit) {
    auto at = std::ranges::upper_bound(hits_, hit.score, std::greater<>{}, &SearchHit::score);
    hits_.insert(at, std::move(hit));
    if (hits_.size() > capacity_) hits_.pop_back();
  }

  std::vector<SearchHit> take() { return std::move(hits_); }

 private:
  size_t capacity_;
  std::vector<SearchHit> hits_;
};

}  // namespace

uint64_t score_chunk_text(std::string_view lowered_text, const std::vector<std::string>& terms,
                          std::string_view lowered_query) {
  uint64_t score = 0;
  for (const auto& term : terms) {
    uint64_t weight = char_count(term) <= kShortTermMaxChars ? kShortTermWeight : kLongTermWeight;
    score = saturating_add(score, saturating_mul(count_occurrences(lowered_text, term), weight));
  }
  if (lowered_text.find(lowered_query) != std::string_view::npos) score = saturating_add(score, kWholeQueryBonus);
  return score;
}

support::Result<std::vector<SearchHit>> search_knowledge(const KnowledgeStore& store,
                                                         const std::optional<std::string>& library_id,
                                                         std::string_view query, size_t limit) {
  if (library_id) TRY(validate_knowledge_id(*library_id));
  auto trimmed = TRY(validate_text_input(query, kMaxQueryChars, kQueryLabel));
  auto terms = tokenize_query(trimmed);
  auto lowered_query = unicode_lower(trimmed);
  auto catalog = TRY(load_catalog(store));

  TopHits top(std::clamp<size_t>(limit, 1, kMaxSearchHits));
  for (const auto& source : catalog.sources) {
    if (source.status != kStatusReady) continue;
    if (library_id && source.libraryId != *library_id) continue;
    auto chunks = load_source_chunks(store, source);
    if (!chunks) continue;
    for (auto& chunk : *chunks) {
      uint64_t score = score_chunk_text(unicode_lower(chunk.text), terms, lowered_query);
      if (score == 0 || !top.wants(score)) continue;
      top.add(SearchHit{.sourceId = source.id,
                        .sourceName = source.name,
                        .chunkId = chunk.id,
                        .text = std::move(chunk.text),
                        .page = chunk.page,
                        .section = chunk.section,
                        .score = score});
    }
  }
  return top.take();
}

}  // namespace knowledge
