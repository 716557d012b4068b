#pragma once
// The libraries of the knowledge store as the page and the MCP tools see
// them, and their creation and deletion.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/store.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

inline constexpr size_t kLibraryNameChars = 60;
inline constexpr size_t kLibraryDescriptionChars = 240;

struct LibrarySummary {
  std::string id;
  std::string name;
  std::string description;
  std::string storage;
  std::optional<std::string> vyraSpaceId;
  uint64_t createdAt = 0;
  uint64_t updatedAt = 0;
  uint64_t sourceCount = 0;
  uint64_t cardCount = 0;
  uint64_t readyCount = 0;  // sources whose status is "ready"
  friend bool operator==(const LibrarySummary&, const LibrarySummary&) = default;
};

// Newest `updatedAt` first; equal times keep catalog order. No busy lock.
[[nodiscard]] support::Result<std::vector<LibrarySummary>> list_libraries(const KnowledgeStore& store);
[[nodiscard]] support::Result<std::vector<LibrarySummary>> list_libraries(platform::App& app);

// Both hold the busy lock and answer the libraries after the change.
[[nodiscard]] support::Result<std::vector<LibrarySummary>> create_library(platform::App& app, const std::string& name,
                                                                          const std::string& description);
[[nodiscard]] support::Result<std::vector<LibrarySummary>> delete_library(platform::App& app,
                                                                          const std::string& library_id);

support::Json library_summaries_json(const std::vector<LibrarySummary>& libraries);

}  // namespace knowledge
