/*
 * Indexes a source's text into its chunk index and marks the source ready, either from text just
 * stored or by reading the stored copy back, and sweeps the catalog for sources still waiting.
 * Every fallible step runs before the source is touched, so a failed read or index write leaves
 * status, paths and counts as they were.
 */
#include "knowledge/waiting_index.h"

#include <fmt/format.h>

#include "knowledge/chunk_index.h"
#include "knowledge/source_names.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/utf8_text.h"

namespace knowledge {
namespace {

support::Result<std::string> read_stored_text(const KnowledgeStore& store, const KnowledgeSource& source) {
  if (!source.contentRelPath) return support::fail("读取解析文本失败: 没有保存的文本");
  auto path = TRY(resolve_store_path(store, *source.contentRelPath));
  auto text = support::read_file(path);
  if (!text) return support::fail(fmt::format("读取解析文本失败: {}", text.error()));
  return text;
}

}  // namespace

support::Status index_text(const KnowledgeStore& store, KnowledgeSource& source, std::string_view text) {
  // Invalid UTF-8 is refused before write_chunk_index runs, so no index is written and the source
  // keeps its old status.
  if (!support::is_valid_utf8(text)) return support::fail("读取解析文本失败: stream did not contain valid UTF-8");
  auto index = TRY(write_chunk_index(store, source, text));
  source.status = kStatusReady;
  source.indexRelPath = std::move(index.indexRelPath);
  source.chunkCount = index.chunkCount;
  source.processedAt = support::unix_now_secs();
  return {};
}

support::Status index_stored_text(const KnowledgeStore& store, KnowledgeSource& source) {
  auto text = TRY(read_stored_text(store, source));
  TRY(index_text(store, source, text));
  // The summary is set only after indexing succeeds, so on failure the old summary stays for the
  // sweep to overwrite.
  source.summary = summarize_text(text);
  return {};
}

bool index_waiting_sources(const KnowledgeStore& store, Catalog& catalog) {
  bool changed = false;
  for (auto& source : catalog.sources) {
    // Only sources marked as needing an index are retried; ready and other sources are skipped.
    if (source.status != kStatusNeedsIndex) continue;
    if (auto indexed = index_stored_text(store, source)) {
      changed = true;
    } else {
      // Still no room: the summary keeps the newest reason.
      source.summary = fmt::format("{}{}", kNeedsIndexSummaryPrefix, indexed.error());
    }
  }
  // A failed retry rewrites the summary yet leaves `changed` false, so the result reports only
  // sources that became ready.
  return changed;
}

}  // namespace knowledge
