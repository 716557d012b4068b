#include "knowledge/app_store.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/api/app.h"

namespace knowledge {
namespace {

struct AppKnowledgeStore {
  std::mutex mutex;
  std::optional<KnowledgeStore> store;
};

}  // namespace

support::Result<KnowledgeStore> app_knowledge_store(platform::App& app) {
  auto root = TRY(knowledge_root_dir(app));
  auto state = app.states().get<AppKnowledgeStore>();
  if (!state) {
    app.states().manage(std::make_shared<AppKnowledgeStore>());
    state = app.states().get<AppKnowledgeStore>();
  }
  std::lock_guard lock(state->mutex);
  if (!state->store || state->store->root() != root) state->store.emplace(root);
  // Copies share the chunk cache.
  return *state->store;
}

}  // namespace knowledge
