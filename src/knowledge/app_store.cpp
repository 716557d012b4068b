/*
 * Keeps a single KnowledgeStore per application in the app's state registry, guarded by a mutex.
 * It is rebuilt whenever the knowledge root folder differs from the one it was made for, and each
 * new store has its chunk cache share the index at the search snapshot path when one exists.
 */
#include "knowledge/app_store.h"

#include <memory>
#include <mutex>
#include <optional>

#include "knowledge/chunk_cache.h"
#include "knowledge/search_index.h"
#include "knowledge/search_snapshot.h"
#include "platform/api/app.h"

namespace knowledge {
namespace {

struct AppKnowledgeStore {
  std::mutex mutex;
  std::optional<KnowledgeStore> store;
};

}  // namespace

KnowledgeStore app_store_at(const std::filesystem::path& root) {
  KnowledgeStore store(root);
  // When path_for gives no path, the store is returned with its cache exactly as it was
  // constructed.
  if (auto path = SearchSnapshot::path_for(root)) store.chunk_cache().share_index(*path, /*background=*/true);
  return store;
}

void load_search_index_at_start(platform::App& app) {
  auto data = app.app_data_dir();
  // An empty store has nothing to index.
  if (!data || !std::filesystem::exists(*data / "knowledge" / "catalog.json")) return;
  auto store = app_knowledge_store(app);
  if (!store) return;
  auto index = store->chunk_cache().current_index(*store);
  // With no current index, one is requested and the function ends; warming only happens for an
  // index that already exists.
  if (!index) return store->chunk_cache().request_index(*store);
  for (const auto& segment : index->segments) segment.snapshot->warm();
}

support::Result<KnowledgeStore> app_knowledge_store(platform::App& app) {
  auto root = TRY(knowledge_root_dir(app));
  auto state = app.states().get<AppKnowledgeStore>();
  // The first call registers the state and then fetches it again to get the managed object.
  if (!state) {
    app.states().manage(std::make_shared<AppKnowledgeStore>());
    state = app.states().get<AppKnowledgeStore>();
  }
  std::lock_guard lock(state->mutex);
  // The root is looked up again on every call, so a changed folder replaces the cached store.
  if (!state->store || state->store->root() != root) state->store.emplace(app_store_at(root));
  // Copies share the chunk cache.
  return *state->store;
}

}  // namespace knowledge
