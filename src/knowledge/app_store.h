#pragma once
// The knowledge store of the running application: its folder is looked up
// (and created) on every call, the search cache is kept for the whole run.
#include "knowledge/store.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

[[nodiscard]] support::Result<KnowledgeStore> app_knowledge_store(platform::App& app);

// A store of the application's folder whose searches use an index in the
// user's cache folder, kept up to date as the store changes, so that no
// search reads every chunk index.
KnowledgeStore app_store_at(const std::filesystem::path& root);

// Once at start, off the main thread: the index of an existing store is
// loaded and its pages read once, or it is made in the background when none
// fits the store.
void load_search_index_at_start(platform::App& app);

}  // namespace knowledge
