#include "knowledge/search.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "knowledge/chunk_cache.h"
#include "knowledge/query_terms.h"
#include "knowledge/search_index.h"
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
  // The whole query holds every term (each is a piece of it), so only a
  // chunk with all of them can hold it.
  bool holds_every_term = mask == all_terms(terms);
  for (size_t t = 0; t < terms.size(); ++t) {
    if (!(mask & (uint32_t{1} << t))) continue;
    uint64_t count = count_occurrences(lowered, terms[t]);
    holds_query = query_is_term && count > 0;
    holds_every_term = holds_every_term && count > 0;
    score = saturating_add(score, saturating_mul(count, term_weight(terms[t])));
  }
  if (!query_is_term && holds_every_term) holds_query = count_occurrences(lowered, lowered_query) > 0;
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
// the most they can add; `key` orders it as the plain scan would.
struct SnapshotCandidate {
  uint32_t chunk;
  uint32_t mask;
  uint64_t bound;
  uint64_t key = 0;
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

SearchHit snapshot_hit(const SearchSnapshot::Chunk& chunk, std::string_view source_id, std::string_view source_name,
                       uint64_t score) {
  return SearchHit{.sourceId = std::string(source_id),
                   .sourceName = std::string(source_name),
                   .chunkId = std::string(chunk.id),
                   .text = LoweredText::original_of(chunk.lowered, chunk.changes),
                   .page = chunk.page,
                   .section = chunk.section ? std::optional<std::string>(*chunk.section) : std::nullopt,
                   .score = score};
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
    top.add(snapshot_hit(*chunk, source_id, source_name, score));
  }
}

// Every term's candidates in one pass, ascending by chunk, with the terms a
// chunk may hold and the most they add. The lists are decoded as they are
// read, so nothing in proportion to them is kept. A term without a list, or
// in `everywhere`, may be in every chunk.
class SnapshotCandidateStream {
 public:
  SnapshotCandidateStream(const SearchSnapshot& snap, const std::vector<std::string>& terms, uint32_t everywhere)
      : chunk_count_(static_cast<uint32_t>(snap.chunk_count())), everywhere_(everywhere) {
    for (size_t t = 0; t < terms.size(); ++t) {
      const uint32_t bit = uint32_t{1} << t;
      if (everywhere_ & bit) continue;
      auto cursor = snap.filter().cursor(terms[t]);
      if (!cursor) {
        everywhere_ |= bit;
        continue;
      }
      lists_.push_back(List{std::move(*cursor), bit, term_weight(terms[t]), {}, false});
    }
    scan_all_ = terms.empty() || everywhere_ != 0;
    for (auto& list : lists_) list.live = list.cursor.next(list.head);
  }

  // The terms whose list did not decode: what was given is not complete.
  uint32_t bad_terms() const {
    uint32_t mask = 0;
    for (const auto& list : lists_)
      if (list.cursor.bad()) mask |= list.bit;
    return mask;
  }
  uint32_t everywhere() const { return everywhere_; }

  bool next(SnapshotCandidate& out) {
    uint32_t chunk = std::numeric_limits<uint32_t>::max();
    if (scan_all_) {
      if (next_chunk_ >= chunk_count_) return false;
      chunk = next_chunk_++;
    } else {
      for (const auto& list : lists_)
        if (list.live) chunk = std::min(chunk, list.head.chunk);
      if (chunk == std::numeric_limits<uint32_t>::max()) return false;
    }
    out = {chunk, everywhere_, everywhere_ ? kNoBound : 0};
    for (auto& list : lists_) {
      if (!list.live || list.head.chunk != chunk) continue;
      out.mask |= list.bit;
      const uint64_t most =
          list.head.most == ChunkFilter::kUnbounded ? kNoBound : saturating_mul(list.head.most, list.weight);
      out.bound = saturating_add(out.bound, most);
      list.live = list.cursor.next(list.head);
    }
    return true;
  }

 private:
  struct List {
    ChunkFilter::Cursor cursor;
    uint32_t bit;
    uint64_t weight;
    ChunkFilter::Candidate head;
    bool live;
  };
  std::vector<List> lists_;
  uint32_t chunk_count_;
  uint32_t next_chunk_ = 0;
  uint32_t everywhere_;
  bool scan_all_ = false;
};

// Bounds at or above this are unordered among themselves.
constexpr uint64_t kOrderedBounds = uint64_t{1} << 12;
// Candidates the first pass keeps, at the least: those of the highest bounds.
constexpr size_t kSnapshotFirstKeep = 1024;

struct IndexKept {
  uint64_t score;
  uint64_t key;
  const SearchSnapshot* snapshot;
  uint32_t chunk;
  // The chunk as a save had it in memory, when it is read from there.
  const SearchableChunk* fresh = nullptr;
};

// The order of the plain scan: a chunk's source's place in the catalog, then
// the chunk's place in its source.
uint64_t scan_key(uint32_t rank, uint32_t chunk, uint32_t first_chunk) {
  return (uint64_t{rank} << 32) | (chunk - first_chunk);
}

// Kept hits by score, then scan order: one found later enters only with a
// higher score than the last kept, or an equal one earlier in the scan.
bool wants_hit(const std::vector<IndexKept>& top, size_t capacity, uint64_t score, uint64_t key) {
  return top.size() < capacity || score > top.back().score || (score == top.back().score && key < top.back().key);
}

void keep_hit(std::vector<IndexKept>& top, size_t capacity, const IndexKept& hit) {
  auto at = std::ranges::upper_bound(top, hit, [](const auto& a, const auto& b) {
    return a.score != b.score ? a.score > b.score : a.key < b.key;
  });
  top.insert(at, hit);
  if (top.size() > capacity) top.pop_back();
}

// A segment without a filter (just written by a save, its filter not yet
// made): every chunk of its live sources is scored.
void scan_segment(const IndexSegment& segment, const std::optional<std::string>& library_id,
                  const std::vector<std::string>& terms, std::string_view lowered_query, size_t capacity,
                  std::vector<IndexKept>& top) {
  const SearchSnapshot& snap = *segment.snapshot;
  const uint32_t all = all_terms(terms);
  for (size_t s = 0; s < snap.source_count(); ++s) {
    const uint32_t rank = segment.ranks[s];
    if (rank == kGoneSource) continue;
    const auto source = snap.source(s);
    if (library_id && source.library != *library_id) continue;
    const auto* in_memory = segment.fresh && s < segment.fresh->sources.size() ? segment.fresh->sources[s].get()
                                                                                 : nullptr;
    for (uint32_t k = 0; k < source.chunk_count; ++k) {
      const uint32_t c = source.first_chunk + k;
      const SearchableChunk* fresh = in_memory && k < in_memory->size() ? &(*in_memory)[k] : nullptr;
      std::string_view lowered;
      if (fresh) {
        lowered = fresh->text.lowered();
      } else if (auto chunk = snap.chunk(c)) {
        lowered = chunk->lowered;
      } else {
        continue;
      }
      const uint64_t score = score_terms(lowered, terms, all, lowered_query);
      const uint64_t key = scan_key(rank, c, source.first_chunk);
      if (score != 0 && wants_hit(top, capacity, score, key)) keep_hit(top, capacity, {score, key, &snap, c, fresh});
    }
  }
}

// The best chunks of one segment of the index, into `top`, which holds the
// best of the segments searched before it. Candidates are scored from the
// highest bound down: once the last kept hit beats every bound left, the
// rest cannot enter, and most chunks' texts are never read. A pass keeps
// only the candidates of the highest bounds not yet scored; another pass
// reads the lists again for the next ones only when those might still
// enter. A new process thus touches few fresh pages, which cost far more
// than decoding.
void search_segment(const IndexSegment& segment, const std::optional<std::string>& library_id,
                    const std::vector<std::string>& terms, std::string_view lowered_query, size_t capacity,
                    std::vector<IndexKept>& top) {
  const SearchSnapshot& snap = *segment.snapshot;
  if (!snap.filter().usable()) return scan_segment(segment, library_id, terms, lowered_query, capacity, top);
  const uint32_t all = all_terms(terms);
  auto wants = [&](uint64_t score, uint64_t key) { return wants_hit(top, capacity, score, key); };
  const std::vector<IndexKept> top_before = top;
  uint32_t everywhere = 0;
  // The texts of chunks whose pages were not mapped yet are read here.
  std::string text;
  for (bool again = true; again;) {
    again = false;
    top = top_before;
    // Candidates per bound (capped at kOrderedBounds), counted in the first pass.
    std::vector<uint32_t> per_level;
    // This pass keeps the levels [low, high).
    uint64_t low = 0, high = kOrderedBounds + 1;
    size_t keep = kSnapshotFirstKeep;
    std::vector<SnapshotCandidate> kept;
    for (bool first = true;; first = false) {
      SnapshotCandidateStream stream(snap, terms, everywhere);
      kept.clear();
      size_t compact_at = 2 * keep;
      uint64_t source_end = 0;
      uint32_t first_chunk = 0, rank = kGoneSource;
      bool wanted = true;
      for (SnapshotCandidate c; stream.next(c);) {
        if (c.mask == 0 && !terms.empty()) continue;
        if (c.chunk >= source_end) {
          const size_t at = snap.source_of_chunk(c.chunk);
          auto source = snap.source(at);
          first_chunk = source.first_chunk;
          source_end = uint64_t{source.first_chunk} + source.chunk_count;
          rank = segment.ranks[at];
          // A source gone since the segment was made is not searched.
          wanted = rank != kGoneSource && (!library_id || source.library == *library_id) && c.chunk >= first_chunk;
        }
        if (!wanted) continue;
        c.key = scan_key(rank, c.chunk, first_chunk);
        if (c.mask == all) c.bound = saturating_add(c.bound, kWholeQueryBonus);
        const uint64_t level = std::min(c.bound, kOrderedBounds);
        if (first) {
          if (level >= per_level.size()) per_level.resize(level + 1, 0);
          ++per_level[level];
        }
        if (level < low || level >= high) continue;
        kept.push_back(c);
        if (first && kept.size() >= compact_at) {
          // Every candidate at or above `low` is kept: the lowest levels go
          // while the higher ones still hold `keep`.
          uint64_t n = 0, raised = per_level.size();
          while (raised > low && n < keep) n += per_level[--raised];
          if (raised > low) {
            low = raised;
            std::erase_if(kept, [&](const SnapshotCandidate& k) { return std::min(k.bound, kOrderedBounds) < low; });
          }
          compact_at = std::max(2 * keep, 2 * kept.size());
        }
      }
      if (uint32_t bad = stream.bad_terms()) {
        // Looked for everywhere instead, from the start.
        everywhere = stream.everywhere() | bad;
        again = true;
        break;
      }

      // Highest bound first, scan order within a bound (a stable counting sort).
      const uint64_t top_level = std::min<uint64_t>(high, per_level.size());
      std::vector<uint32_t> start(top_level - std::min(low, top_level) + 1, 0);
      auto slot = [&](const SnapshotCandidate& c) { return top_level - 1 - std::min(c.bound, kOrderedBounds); };
      for (const auto& c : kept) ++start[slot(c) + 1];
      for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
      std::vector<uint32_t> order(kept.size());
      for (uint32_t i = 0; i < kept.size(); ++i) order[start[slot(kept[i])]++] = i;

      bool settled = false;
      for (uint32_t i : order) {
        const auto& c = kept[i];
        if (!wants(c.bound, c.key)) {
          // Every later bound is no higher, and an equal one comes later.
          if (c.bound < kOrderedBounds) {
            settled = true;
            break;
          }
          continue;
        }
        auto chunk = snap.chunk(c.chunk, text);
        if (!chunk) continue;
        uint64_t score = score_terms(chunk->lowered, terms, c.mask, lowered_query);
        if (score == 0 || !wants(score, c.key)) continue;
        keep_hit(top, capacity, {score, c.key, &snap, c.chunk});
      }
      if (settled) break;
      // The highest level not yet scored, if one can still enter.
      uint64_t next = std::min<uint64_t>(low, per_level.size());
      while (next > 0 && per_level[next - 1] == 0) --next;
      if (next == 0 || (top.size() == capacity && next - 1 < top.back().score)) break;
      high = next;
      keep *= 4;
      uint64_t n = 0;
      low = high;
      while (low > 0 && n < keep) n += per_level[--low];
    }
  }
}

// The best chunks of a current index, whose live sources are the ready ones
// of the catalog: the segments one after another, into one list in the
// order of the plain scan.
std::vector<SearchHit> search_index(const SearchIndex& index, const std::optional<std::string>& library_id,
                                    const std::vector<std::string>& terms, std::string_view lowered_query,
                                    size_t limit) {
  const size_t capacity = std::clamp<size_t>(limit, 1, kMaxSearchHits);
  std::vector<IndexKept> top;
  for (const auto& segment : index.segments)
    search_segment(segment, library_id, terms, lowered_query, capacity, top);
  std::vector<SearchHit> hits;
  std::string text;
  for (const auto& k : top) {
    auto source = k.snapshot->source(k.snapshot->source_of_chunk(k.chunk));
    if (k.fresh) {
      hits.push_back(SearchHit{.sourceId = std::string(source.id),
                               .sourceName = std::string(source.name),
                               .chunkId = k.fresh->id,
                               .text = k.fresh->text.original(),
                               .page = k.fresh->page,
                               .section = k.fresh->section,
                               .score = k.score});
    } else if (auto chunk = k.snapshot->chunk(k.chunk, text)) {
      hits.push_back(snapshot_hit(*chunk, source.id, source.name, k.score));
    }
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
  if (auto index = cache.current_index(store)) {
    // The files may have been cut short by another program: read only
    // while their size holds, and trusted only if no read met a page past
    // their end.
    if (index->intact()) {
      auto hits = search_index(*index, library_id, terms, lowered_query, limit);
      if (index->intact()) return hits;
    }
    cache.note_index_damaged(store, index);
  }
  cache.request_index(store);
  auto catalog_ptr = TRY(cache.catalog(store));
  const Catalog& catalog = *catalog_ptr;

  for (bool use_earlier : {true, false}) {
    TopHits top(std::clamp<size_t>(limit, 1, kMaxSearchHits));
    const uint32_t all = all_terms(terms);
    std::vector<uint32_t> term_masks;
    std::vector<uint64_t> bounds;
    // Per segment of the earlier index: its candidates, found once.
    std::unordered_map<const SearchSnapshot*, std::vector<SnapshotCandidate>> earlier_found;
    std::vector<std::shared_ptr<const SearchSnapshot>> earlier_used;
    for (const auto& source : catalog.sources) {
      if (source.status != kStatusReady) continue;
      if (library_id && source.libraryId != *library_id) continue;
      // Unchanged since the index was made: its chunks are read from there.
      if (auto earlier = use_earlier ? cache.earlier_snapshot_source(store, source) : std::nullopt) {
        const SearchSnapshot& snap = *earlier->snapshot;
        auto found = earlier_found.find(&snap);
        if (found == earlier_found.end()) {
          found = earlier_found.emplace(&snap, snapshot_candidates(snap, terms)).first;
          earlier_used.push_back(earlier->snapshot);
        }
        score_snapshot_source(snap, snap.source(earlier->source), source.id, source.name, found->second, terms,
                              lowered_query, top);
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
    // A segment cut short meanwhile gave zeros for some of its chunks.
    if (std::ranges::all_of(earlier_used, [](const auto& s) { return s->intact(); })) return top.take();
  }
  return std::vector<SearchHit>{};
}

}  // namespace knowledge
