#pragma once
#include <string_view>
#include <vector>

#include "knowledge/chunks.h"
#include "knowledge/records.h"

namespace knowledge {

// At most this many characters per chunk, plus a carried-over tail.
inline constexpr size_t kChunkChars = 1050;
inline constexpr size_t kChunkCarryChars = 160;

// Cuts a source's text into chunks, reading the extractors' page, slide and
// sheet marker lines and markdown headings. Uses the source's id and name.
std::vector<KnowledgeChunk> chunk_source_text(const KnowledgeSource& source, std::string_view text);

}  // namespace knowledge
