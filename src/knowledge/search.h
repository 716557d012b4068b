#pragma once
// Keyword search over the chunks of ready sources.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge {

inline constexpr size_t kMaxQueryChars = 300;
inline constexpr std::string_view kQueryLabel = "问题";
inline constexpr size_t kMaxSearchHits = 8;
inline constexpr uint64_t kWholeQueryBonus = 24;

struct SearchHit {
  std::string sourceId;
  std::string sourceName;  // the source's current name in the catalog
  std::string chunkId;
  std::string text;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  uint64_t score = 0;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The score of one lower-cased chunk text: each term's non-overlapping
// occurrences times its weight (2 up to 3 characters, 5 from 4), plus the
// bonus when the whole lower-cased query occurs.
uint64_t score_chunk_text(std::string_view lowered_text, const std::vector<std::string>& terms,
                          std::string_view lowered_query);

// The best chunks, highest score first, equal scores in catalog and chunk
// order; at most `limit` clamped to 1..8. Sources whose chunks cannot be
// loaded are skipped.
[[nodiscard]] support::Result<std::vector<SearchHit>> search_knowledge(const KnowledgeStore& store,
                                                                       const std::optional<std::string>& library_id,
                                                                       std::string_view query, size_t limit);

}  // namespace knowledge
