/*
 * Counts, for each library in a catalog, its sources, how many of them are ready, and its cards,
 * then orders the libraries newest first.
 */
#include "knowledge_bridge/library_summaries.h"

#include <algorithm>

namespace knowledge_bridge {

std::vector<LibrarySummary> summarize_libraries(const knowledge::Catalog& catalog) {
  std::vector<LibrarySummary> summaries;
  summaries.reserve(catalog.libraries.size());
  for (const auto& library : catalog.libraries) {
    LibrarySummary summary{.library = library};
    // Each library scans every source and every card, so the work grows with libraries times
    // records.
    for (const auto& source : catalog.sources) {
      if (source.libraryId != library.id) continue;
      ++summary.sourceCount;
      if (source.status == knowledge::kStatusReady) ++summary.readyCount;
    }
    for (const auto& card : catalog.cards)
      if (card.libraryId == library.id) ++summary.cardCount;
    summaries.push_back(std::move(summary));
  }
  std::ranges::stable_sort(summaries, [](const LibrarySummary& a, const LibrarySummary& b) {
    return a.library.updatedAt > b.library.updatedAt;
  });
  return summaries;
}

support::Result<std::vector<LibrarySummary>> list_libraries(const knowledge::KnowledgeStore& store) {
  // A failure to load the catalog is passed back unchanged by TRY.
  return summarize_libraries(TRY(knowledge::load_catalog(store)));
}

}  // namespace knowledge_bridge
