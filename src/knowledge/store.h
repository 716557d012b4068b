#pragma once
// The knowledge folder and the catalog inside it. Every knowledge operation
// takes the store, never the application, so it runs on any folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "knowledge/records.h"
#include "support/files.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

class ChunkCache;

class KnowledgeStore {
 public:
  explicit KnowledgeStore(std::filesystem::path root);
  // The knowledge folder itself.
  const std::filesystem::path& root() const { return root_; }
  // Searchable chunks kept between searches; shared by every store of the folder.
  ChunkCache& chunk_cache() const { return *chunk_cache_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<ChunkCache> chunk_cache_;
};

// "<app data>/knowledge", created with mode 0700 (it holds the user's own
// documents), with "libraries" below it.
[[nodiscard]] support::Result<std::filesystem::path> knowledge_root_dir(
    const std::optional<std::filesystem::path>& app_data_dir);
[[nodiscard]] support::Result<std::filesystem::path> knowledge_root_dir(platform::App& app);

// The catalog as it is on disk: upgrades an old version and migrates the
// legacy "index.json" once (both save). Loads run one at a time.
[[nodiscard]] support::Result<Catalog> load_catalog(const KnowledgeStore& store);

// Writes "catalog.json.tmp" (made new, never through a link) and renames it
// over "catalog.json"; a failed save leaves no temporary file.
[[nodiscard]] support::Status save_catalog(const KnowledgeStore& store, const Catalog& catalog);

// Removes a "catalog.json.tmp" that a save cut short left behind. Takes the
// load lock; the caller holds the busy lock, so no save is running.
void remove_stale_catalog_temp(const KnowledgeStore& store);

// A stored '/'-separated relative path as a path inside the knowledge
// folder; anything that could leave it is refused before the disk is
// touched.
[[nodiscard]] support::Result<std::filesystem::path> resolve_store_path(const KnowledgeStore& store,
                                                                        std::string_view relative);

inline constexpr std::string_view kUnsafeStorePath = "知识库目录包含不安全的文件位置";

// A folder of the store by its '/'-separated path, opened without following
// a link inside it: the knowledge folder and its "libraries" folder may each
// be a link (a store moved to another disk), nothing in a library's folder
// may. With `create`, missing folders are made on the way. The error is the
// OS error text.
[[nodiscard]] support::Result<support::UniqueFd> open_store_folder(const KnowledgeStore& store,
                                                                   std::string_view relative, bool create);

}  // namespace knowledge
