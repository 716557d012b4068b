#pragma once
// Each library with how many sources, cards and ready sources it holds, as
// the agent's list tool shows them.
#include <cstdint>
#include <vector>

#include "knowledge/records.h"
#include "knowledge/store.h"
#include "support/result.h"

namespace knowledge_bridge {

struct LibrarySummary {
  knowledge::KnowledgeLibrary library;
  uint64_t sourceCount = 0;
  uint64_t cardCount = 0;
  uint64_t readyCount = 0;
};

// Newest `updatedAt` first; equal times keep their catalog order.
std::vector<LibrarySummary> summarize_libraries(const knowledge::Catalog& catalog);

// Loads the catalog afresh (no busy lock) and summarises it.
[[nodiscard]] support::Result<std::vector<LibrarySummary>> list_libraries(const knowledge::KnowledgeStore& store);

}  // namespace knowledge_bridge
