/*
 * Finds libraries and sources in a loaded catalog, lists one library's sources newest first,
 * renews a library's update time, removes a source's stored files and turns sources into JSON. The
 * lookups return pointers into the catalog's vectors, which stay valid only until those vectors
 * are changed.
 */
#include "knowledge/library_sources.h"

#include <unistd.h>

#include <algorithm>

#include "knowledge/app_store.h"
#include "knowledge/record_fields.h"
#include "knowledge/record_json.h"
#include "knowledge/text_input.h"
#include "support/clock.h"

namespace knowledge {

support::Result<std::vector<KnowledgeSource>> list_library_sources(const KnowledgeStore& store,
                                                                   std::string_view library_id) {
  TRY(validate_knowledge_id(library_id));
  auto catalog = TRY(load_catalog(store));
  if (!find_library(catalog, library_id)) return support::fail(std::string(kLibraryMissingText));
  std::vector<KnowledgeSource> out;
  // The catalog here is a local copy, so its matching sources are moved out rather than copied.
  for (auto& source : catalog.sources)
    if (source.libraryId == library_id) out.push_back(std::move(source));
  std::stable_sort(out.begin(), out.end(),
                   [](const KnowledgeSource& a, const KnowledgeSource& b) { return a.createdAt > b.createdAt; });
  return out;
}

support::Result<std::vector<KnowledgeSource>> list_library_sources(platform::App& app, std::string_view library_id) {
  // Validating here as well lets a bad id fail before the store is opened.
  TRY(validate_knowledge_id(library_id));
  return list_library_sources(TRY(app_knowledge_store(app)), library_id);
}

KnowledgeLibrary* find_library(Catalog& catalog, std::string_view library_id) {
  auto it = std::find_if(catalog.libraries.begin(), catalog.libraries.end(),
                         [&](const KnowledgeLibrary& l) { return l.id == library_id; });
  // The pointer points into catalog.libraries; adding or erasing libraries invalidates it.
  return it == catalog.libraries.end() ? nullptr : &*it;
}

support::Result<KnowledgeSource*> find_source(Catalog& catalog, std::string_view source_id) {
  auto it = std::find_if(catalog.sources.begin(), catalog.sources.end(),
                         [&](const KnowledgeSource& s) { return s.id == source_id; });
  // Only the first match is returned; a later source with the same id is never found.
  if (it == catalog.sources.end()) return support::fail(std::string(kSourceMissingText));
  return &*it;
}

void touch_library(Catalog& catalog, std::string_view library_id) {
  if (auto* library = find_library(catalog, library_id)) library->updatedAt = support::unix_now_secs();
}

void delete_source_files(const KnowledgeStore& store, const KnowledgeSource& source) {
  auto remove = [&](std::string_view relative) {
    // Only paths accepted by resolve_store_path are unlinked, and the unlink result is ignored, so
    // a file that is already gone is passed over.
    if (auto path = resolve_store_path(store, relative)) ::unlink(path->c_str());
  };
  remove(source.storageRelPath);
  // Text and index files are optional and are removed only when a path is recorded.
  if (source.contentRelPath) remove(*source.contentRelPath);
  if (source.indexRelPath) remove(*source.indexRelPath);
}

support::Json sources_json(const std::vector<KnowledgeSource>& sources) {
  support::Json out = support::Json::array();
  for (const auto& source : sources) out.push_back(record_to_json(source));
  return out;
}

}  // namespace knowledge
