#include "knowledge/search.h"

#include <algorithm>
#include <limits>

#include "knowledge/chunk_cache.h"
#include "knowledge/query_terms.h"
#include "knowledge/search_snapshot.h"
#include "knowledge/term_count.h"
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

uint64_t term_weight(std::string_view term) {
  return char_count(term) <= kShortTermMaxChars ? kShortTermWeight : kLongTermWeight;
}

uint32_t all_terms(const std::vector<std::string>& terms) { return (uint32_t{1} << terms.size()) - 1; }

// The score over the terms in `mask`; the others are known not to occur.
uint64_t score_terms(std::string_view lowered, const std::vector<std::string>& terms, uint32_t mask,
                     std::string_view lowered_query) {
  uint64_t score = 0;
  // A query that is its one term occurs where the term does.
  const bool query_is_term = terms.size() == 1 && terms[0] == lowered_query;
  bool holds_query = false;
  for (size_t t = 0; t < terms.size(); ++t) {
    if (!(mask & (uint32_t{1} << t))) continue;
    uint64_t count = count_occurrences(lowered, terms[t]);
    holds_query = query_is_term && count > 0;
    score = saturating_add(score, saturating_mul(count, term_weight(terms[t])));
  }
  // The whole query holds every term, so only a chunk with all of them can hold it.
  if (!query_is_term && mask == all_terms(terms))
    holds_query = lowered.find(lowered_query) != std::string_view::npos;
  if (holds_query) score = saturating_add(score, kWholeQueryBonus);
  return score;
}

// The best hits so far, in final order; equal scores keep the order found.
class TopHits {
 public:
  explicit TopHits(size_t capacity) : capacity_(capacity) {}

  // A chunk found later enters only with a higher score than the last kept.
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

constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

// A chunk of a snapshot that may hold some of the terms, with the terms and
// the most they can add.
struct SnapshotCandidate {
  uint32_t chunk;
  uint32_t mask;
  uint64_t bound;
};

// The candidates of every chunk of a snapshot, ascending: one filter over
// every chunk.
std::vector<SnapshotCandidate> snapshot_candidates(const SearchSnapshot& snap, const std::vector<std::string>& terms) {
  std::vector<SnapshotCandidate> found;
  bool scan_all = terms.empty();
  std::vector<std::optional<std::vector<ChunkFilter::Candidate>>> lists;
  for (const auto& term : terms) {
    lists.push_back(snap.filter().candidates(term));
    if (!lists.back()) scan_all = true;
  }
  if (scan_all) {
    found.resize(snap.chunk_count());
    for (uint32_t c = 0; c < found.size(); ++c) found[c] = {c, 0, 0};
  }
  std::vector<SnapshotCandidate> merged;
  for (size_t t = 0; t < terms.size(); ++t) {
    const uint32_t bit = uint32_t{1} << t;
    const uint64_t weight = term_weight(terms[t]);
    auto most_of = [&](const ChunkFilter::Candidate& c) {
      return c.most == ChunkFilter::kUnbounded ? kNoBound : saturating_mul(c.most, weight);
    };
    if (!lists[t]) {
      for (auto& f : found) f.mask |= bit, f.bound = kNoBound;
      continue;
    }
    if (scan_all) {
      for (const auto& c : *lists[t]) {
        found[c.chunk].mask |= bit;
        found[c.chunk].bound = saturating_add(found[c.chunk].bound, most_of(c));
      }
      continue;
    }
    // Both ascending: merge.
    merged.clear();
    merged.reserve(found.size() + lists[t]->size());
    auto a = found.begin();
    for (const auto& c : *lists[t]) {
      while (a != found.end() && a->chunk < c.chunk) merged.push_back(*a++);
      if (a != found.end() && a->chunk == c.chunk) {
        merged.push_back({c.chunk, a->mask | bit, saturating_add(a->bound, most_of(c))});
        ++a;
      } else {
        merged.push_back({c.chunk, bit, most_of(c)});
      }
    }
    merged.insert(merged.end(), a, found.end());
    found.swap(merged);
  }
  return found;
}

// Scores the candidates of one source of a snapshot, in chunk order.
void score_snapshot_source(const SearchSnapshot& snap, const SearchSnapshot::Source& source,
                           std::string_view source_id, std::string_view source_name,
                           const std::vector<SnapshotCandidate>& found, const std::vector<std::string>& terms,
                           std::string_view lowered_query, TopHits& top) {
  const uint32_t all = all_terms(terms);
  const uint64_t end = uint64_t{source.first_chunk} + source.chunk_count;
  auto it = std::ranges::lower_bound(found, source.first_chunk, {}, &SnapshotCandidate::chunk);
  for (; it != found.end() && it->chunk < end; ++it) {
    if (it->mask == 0 && !terms.empty()) continue;
    uint64_t bound = it->mask == all ? saturating_add(it->bound, kWholeQueryBonus) : it->bound;
    if (!top.wants(bound)) continue;
    auto chunk = snap.chunk(it->chunk);
    if (!chunk) continue;
    uint64_t score = score_terms(chunk->lowered, terms, it->mask, lowered_query);
    if (score == 0 || !top.wants(score)) continue;
    top.add(SearchHit{.sourceId = std::string(source_id),
                      .sourceName = std::string(source_name),
                      .chunkId = std::string(chunk->id),
                      .text = LoweredText::original_of(chunk->lowered, chunk->changes),
                      .page = chunk->page,
                      .section = chunk->section ? std::optional<std::string>(*chunk->section) : std::nullopt,
                      .score = score});
  }
}

// The best chunks of a current snapshot, whose sources are the ready ones of
// the catalog in catalog order, so a chunk's number is its place in the
// scan. Candidates are scored from the highest bound down: once the last
// kept hit beats every bound left, the rest cannot enter, and most chunks'
// texts are never read.
std::vector<SearchHit> search_snapshot(const SearchSnapshot& snap, const std::optional<std::string>& library_id,
                                       const std::vector<std::string>& terms, std::string_view lowered_query,
                                       size_t limit) {
  const size_t capacity = std::clamp<size_t>(limit, 1, kMaxSearchHits);
  auto found = snapshot_candidates(snap, terms);
  const uint32_t all = all_terms(terms);
  // Bounds at or above this are unordered among themselves.
  constexpr uint64_t kOrderedBounds = uint64_t{1} << 16;
  uint64_t highest = 0;
  size_t kept = 0;
  for (auto it = found.begin(); it != found.end();) {
    auto source = snap.source(snap.source_of_chunk(it->chunk));
    const uint64_t end = uint64_t{source.first_chunk} + source.chunk_count;
    const bool wanted = !library_id || source.library == *library_id;
    for (; it != found.end() && it->chunk < end; ++it) {
      if (!wanted || (it->mask == 0 && !terms.empty())) continue;
      SnapshotCandidate c = *it;
      if (c.mask == all) c.bound = saturating_add(c.bound, kWholeQueryBonus);
      highest = std::max(highest, std::min(c.bound, kOrderedBounds));
      found[kept++] = c;
    }
  }
  found.resize(kept);

  // Highest bound first, chunk order within a bound (a stable counting sort).
  std::vector<uint32_t> start(highest + 2, 0);
  auto level = [&](const SnapshotCandidate& c) { return highest - std::min(c.bound, kOrderedBounds); };
  for (const auto& c : found) ++start[level(c) + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<uint32_t> order(found.size());
  for (uint32_t i = 0; i < found.size(); ++i) order[start[level(found[i])]++] = i;

  // Kept hits by score, then chunk order: the order of the plain scan.
  struct Kept {
    uint64_t score;
    uint32_t chunk;
  };
  std::vector<Kept> top;
  auto wants = [&](uint64_t score, uint32_t chunk) {
    return top.size() < capacity || score > top.back().score ||
           (score == top.back().score && chunk < top.back().chunk);
  };
  for (uint32_t i : order) {
    const auto& c = found[i];
    if (!wants(c.bound, c.chunk)) {
      // Every later bound is no higher, and an equal one comes later.
      if (c.bound < kOrderedBounds) break;
      continue;
    }
    auto chunk = snap.chunk(c.chunk);
    if (!chunk) continue;
    uint64_t score = score_terms(chunk->lowered, terms, c.mask, lowered_query);
    if (score == 0 || !wants(score, c.chunk)) continue;
    auto at = std::ranges::upper_bound(top, Kept{score, c.chunk}, [](const Kept& a, const Kept& b) {
      return a.score != b.score ? a.score > b.score : a.chunk < b.chunk;
    });
    top.insert(at, Kept{score, c.chunk});
    if (top.size() > capacity) top.pop_back();
  }

  std::vector<SearchHit> hits;
  for (const auto& k : top) {
    auto chunk = snap.chunk(k.chunk);
    auto source = snap.source(snap.source_of_chunk(k.chunk));
    hits.push_back(SearchHit{.sourceId = std::string(source.id),
                             .sourceName = std::string(source.name),
                             .chunkId = std::string(chunk->id),
                             .text = LoweredText::original_of(chunk->lowered, chunk->changes),
                             .page = chunk->page,
                             .section = chunk->section ? std::optional<std::string>(*chunk->section) : std::nullopt,
                             .score = k.score});
  }
  return hits;
}

}  // namespace

uint64_t score_chunk_text(std::string_view lowered_text, const std::vector<std::string>& terms,
                          std::string_view lowered_query) {
  return score_terms(lowered_text, terms, all_terms(terms), lowered_query);
}

support::Result<std::vector<SearchHit>> search_knowledge(const KnowledgeStore& store,
                                                         const std::optional<std::string>& library_id,
                                                         std::string_view query, size_t limit) {
  if (library_id) TRY(validate_knowledge_id(*library_id));
  auto trimmed = TRY(validate_text_input(query, kMaxQueryChars, kQueryLabel));
  auto terms = tokenize_query(trimmed);
  auto lowered_query = unicode_lower(trimmed);
  static_assert(kMaxQueryTerms < 32, "one mask bit per term");
  ChunkCache& cache = store.chunk_cache();
  if (auto snap = cache.current_snapshot(store)) return search_snapshot(*snap, library_id, terms, lowered_query, limit);
  cache.request_snapshot(store);
  auto catalog_ptr = TRY(cache.catalog(store));
  const Catalog& catalog = *catalog_ptr;

  TopHits top(std::clamp<size_t>(limit, 1, kMaxSearchHits));
  const uint32_t all = all_terms(terms);
  std::vector<uint32_t> term_masks;
  std::vector<uint64_t> bounds;
  std::shared_ptr<const SearchSnapshot> earlier_snapshot;
  std::vector<SnapshotCandidate> earlier_found;
  for (const auto& source : catalog.sources) {
    if (source.status != kStatusReady) continue;
    if (library_id && source.libraryId != *library_id) continue;
    // Unchanged since the last snapshot: its chunks are read from there.
    if (auto earlier = cache.earlier_snapshot_source(store, source)) {
      if (earlier->snapshot != earlier_snapshot) {
        earlier_snapshot = earlier->snapshot;
        earlier_found = snapshot_candidates(*earlier_snapshot, terms);
      }
      score_snapshot_source(*earlier_snapshot, earlier_snapshot->source(earlier->source), source.id, source.name,
                            earlier_found, terms, lowered_query, top);
      continue;
    }
    auto loaded = cache.load(store, source);
    if (!loaded) continue;
    const SearchableChunks& searchable = **loaded;
    const auto& chunks = searchable.chunks;

    // Which terms each chunk may hold, and the most they can add to its
    // score; a term missing from a chunk's mask does not occur in it. With
    // no terms, only the whole query can score.
    term_masks.assign(chunks.size(), 0);
    bounds.assign(chunks.size(), 0);
    bool scan_all = terms.empty();
    for (size_t t = 0; t < terms.size(); ++t) {
      const uint32_t bit = uint32_t{1} << t;
      const uint64_t weight = term_weight(terms[t]);
      auto candidates = searchable.filter.candidates(terms[t]);
      if (!candidates) {
        for (auto& m : term_masks) m |= bit;
        std::ranges::fill(bounds, kNoBound);
        continue;
      }
      for (const auto& c : *candidates) {
        term_masks[c.chunk] |= bit;
        uint64_t most = c.most == ChunkFilter::kUnbounded ? kNoBound : saturating_mul(c.most, weight);
        bounds[c.chunk] = saturating_add(bounds[c.chunk], most);
      }
    }

    for (size_t c = 0; c < chunks.size(); ++c) {
      uint32_t mask = term_masks[c];
      if (mask == 0 && !scan_all) continue;
      uint64_t bound = mask == all ? saturating_add(bounds[c], kWholeQueryBonus) : bounds[c];
      if (!top.wants(bound)) continue;
      uint64_t score = score_terms(chunks[c].text.lowered(), terms, mask, lowered_query);
      if (score == 0 || !top.wants(score)) continue;
      top.add(SearchHit{.sourceId = source.id,
                        .sourceName = source.name,
                        .chunkId = chunks[c].id,
                        .text = chunks[c].text.original(),
                        .page = chunks[c].page,
                        .section = chunks[c].section,
                        .score = score});
    }
  }
  return top.take();
}

}  // namespace knowledge
