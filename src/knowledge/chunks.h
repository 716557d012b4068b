#pragma once
// Chunks: overlapping pieces of a source's text with the page and section
// they came from, and the chunk-index file that keeps them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/record_fields.h"

namespace knowledge {

inline constexpr uint32_t kChunkIndexVersion = 2;

struct KnowledgeChunk {
  static constexpr std::string_view kJsonName = "KnowledgeChunk";
  // "{source id}-v2-{ordinal + 1, at least four digits}"
  std::string id;
  std::string sourceId;
  std::string sourceName;
  uint64_t ordinal = 0;
  std::string text;
  std::optional<uint64_t> page;
  std::optional<std::string> section;
  friend bool operator==(const KnowledgeChunk&, const KnowledgeChunk&) = default;
};

struct ChunkIndex {
  static constexpr std::string_view kJsonName = "ChunkIndex";
  uint32_t version = kChunkIndexVersion;
  std::string sourceId;
  std::vector<KnowledgeChunk> chunks;
  friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

template <class V, RecordOf<KnowledgeChunk> R>
void visit_fields(V& v, R& r) {
  v.required("id", r.id);
  v.required("sourceId", r.sourceId);
  v.required("sourceName", r.sourceName);
  v.required("ordinal", r.ordinal);
  v.required("text", r.text);
  v.optional("page", r.page);
  v.optional("section", r.section);
}

template <class V, RecordOf<ChunkIndex> R>
void visit_fields(V& v, R& r) {
  v.required("version", r.version);
  v.required("sourceId", r.sourceId);
  v.required("chunks", r.chunks);
}

}  // namespace knowledge
