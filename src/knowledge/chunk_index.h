#pragma once
// A source's chunk-index file "libraries/{library}/index/{source}.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/chunks.h"
#include "knowledge/file_identity.h"
#include "knowledge/records.h"
#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge {

struct WrittenChunkIndex {
  std::string indexRelPath;  // relative to the knowledge folder
  uint64_t chunkCount = 0;
};

// Cuts the text and replaces the source's index file (temporary file and
// rename). The caller records the path and count in the source.
[[nodiscard]] support::Result<WrittenChunkIndex> write_chunk_index(const KnowledgeStore& store,
                                                                   const KnowledgeSource& source,
                                                                   std::string_view text);

// The source's chunks from a current index, else cut again from its stored
// text. Never writes.
[[nodiscard]] support::Result<std::vector<KnowledgeChunk>> load_source_chunks(const KnowledgeStore& store,
                                                                              const KnowledgeSource& source);

// The steps of load_source_chunks, shared with the search's chunk cache.
// The recorded index file when one exists (an unsafe path fails).
[[nodiscard]] support::Result<std::optional<std::filesystem::path>> existing_index_path(
    const KnowledgeStore& store, const KnowledgeSource& source);
[[nodiscard]] support::Result<ChunkIndex> read_chunk_index_file(const std::filesystem::path& path,
                                                                FileIdentity* identity = nullptr);
// The stored text file (none recorded or an unsafe path fails).
[[nodiscard]] support::Result<std::filesystem::path> source_text_path(const KnowledgeStore& store,
                                                                      const KnowledgeSource& source);
[[nodiscard]] support::Result<std::string> read_source_text_file(const std::filesystem::path& path,
                                                                 FileIdentity* identity = nullptr);

// Compact JSON of an index, and its strict reader.
std::string chunk_index_text(const ChunkIndex& index);
[[nodiscard]] support::Result<ChunkIndex> parse_chunk_index(std::string_view text);

}  // namespace knowledge
