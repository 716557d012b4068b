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

// A store of the application's folder whose searches keep a snapshot in the
// user's cache folder, made in the background, so that a new start need not
// read every chunk index.
KnowledgeStore app_store_at(const std::filesystem::path& root);

}  // namespace knowledge
