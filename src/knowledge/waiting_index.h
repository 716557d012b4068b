#pragma once
// Sources whose text is stored but whose chunk index is not, as an import on
// a full disk leaves them: never "ready" without their chunks, and indexed
// once the index can be written (at the next start or import).
#include <string_view>

#include "knowledge/records.h"
#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge {

// The summary of a source waiting for its index, before the failure's text.
inline constexpr std::string_view kNeedsIndexSummaryPrefix = "已识别文字，但建立检索索引失败，将在下次启动或导入时重试: ";

// Cuts `text`, the source's text just stored, into its chunk index and
// records it: "ready", its index path, chunk count and time. On failure the
// source is left as it was.
[[nodiscard]] support::Status index_text(const KnowledgeStore& store, KnowledgeSource& source, std::string_view text);

// Cuts the source's stored text (read back as stored) into its chunk index
// and records it: "ready", its summary, index path, chunk count and time.
// On failure the source is left as it was.
[[nodiscard]] support::Status index_stored_text(const KnowledgeStore& store, KnowledgeSource& source);

// Indexes every source waiting for its index; whether any became ready (the
// caller saves the catalog). The caller holds the busy lock and the store's.
bool index_waiting_sources(const KnowledgeStore& store, Catalog& catalog);

}  // namespace knowledge
