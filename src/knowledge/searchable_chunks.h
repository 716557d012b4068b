#pragma once
// A source's chunks as the search reads them: lower-cased, with what gives
// the original back, and a candidate filter over them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/chunk_filter.h"
#include "knowledge/lowered_text.h"

namespace knowledge {

// What a search needs of a chunk; hits name the source from the catalog.
struct SearchableChunk {
  std::string id;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  LoweredText text;
};

struct SearchableChunks {
  std::vector<SearchableChunk> chunks;
  ChunkFilter filter;
  size_t memory_bytes() const;
};

}  // namespace knowledge
