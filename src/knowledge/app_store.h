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

}  // namespace knowledge
