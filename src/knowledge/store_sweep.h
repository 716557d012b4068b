#pragma once
// What a killed or failed job left in the store: copies, texts and indexes
// that no record names, and the store's own temporary files. Only names the
// store itself gives are ever removed, and only in the folders of libraries
// the catalog knows.
#include "knowledge/records.h"
#include "knowledge/store.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

// Removes the leftovers. The caller holds the busy lock and the store's
// lock, so no job of any process is writing; the catalog is the one it
// loaded under them.
void sweep_unrecorded_files(const KnowledgeStore& store, const Catalog& catalog);

// Once at start, off the main thread: narrows the knowledge folder to the
// owner, sweeps it and indexes the sources waiting for their index, when no
// job of any process writes it (a job that does started after us or
// elsewhere, and an import does both first anyway).
void tidy_knowledge_store_at_start(platform::App& app);

}  // namespace knowledge
