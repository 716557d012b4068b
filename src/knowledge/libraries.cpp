/*
 * Lists, creates and deletes libraries in the knowledge store's catalog. A listing reads the
 * catalog and counts each library's sources, ready sources and cards by scanning the flat source
 * and card lists. Creation and deletion first take the knowledge jobs lock, validate their input,
 * then take the store write lock, load, change and save the catalog, and answer a fresh listing
 * read while that lock is still held. library_summaries_json turns a listing into a JSON array.
 */
#include "knowledge/libraries.h"

#include <algorithm>

#include <fmt/format.h>

#include "knowledge/app_store.h"
#include "knowledge/job_lock.h"
#include "knowledge/library_sources.h"
#include "knowledge/store_lock.h"
#include "knowledge/text_input.h"
#include "knowledge/utf8_text.h"
#include "support/clock.h"
#include "support/files.h"

namespace knowledge {

support::Result<std::vector<LibrarySummary>> list_libraries(const KnowledgeStore& store) {
  auto catalog = TRY(load_catalog(store));
  std::vector<LibrarySummary> out;
  out.reserve(catalog.libraries.size());
  for (const auto& library : catalog.libraries) {
    // The three counts start at zero from the struct defaults and are filled in below.
    LibrarySummary summary{library.id,        library.name,      library.description, library.storage,
                           library.vyraSpaceId, library.createdAt, library.updatedAt};
    // This makes one pass over every source per library, so a listing costs libraries times
    // sources.
    for (const auto& source : catalog.sources) {
      if (source.libraryId != library.id) continue;
      ++summary.sourceCount;
      if (source.status == kStatusReady) ++summary.readyCount;
    }
    summary.cardCount = static_cast<uint64_t>(std::count_if(
        catalog.cards.begin(), catalog.cards.end(), [&](const KnowledgeCard& c) { return c.libraryId == library.id; }));
    out.push_back(std::move(summary));
  }
  // stable_sort keeps catalog order among equal times; updatedAt values 5, 9, 5 list as 9 first,
  // then the two 5s in their catalog order.
  std::stable_sort(out.begin(), out.end(),
                   [](const LibrarySummary& a, const LibrarySummary& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

support::Result<std::vector<LibrarySummary>> list_libraries(platform::App& app) {
  return list_libraries(TRY(app_knowledge_store(app)));
}

support::Result<std::vector<LibrarySummary>> create_library(platform::App& app, const std::string& name,
                                                            const std::string& description) {
  // Fails at once while the jobs lock is held, before any input is checked.
  auto guard = TRY(try_lock_knowledge_jobs());
  auto trimmed_name = TRY(validate_text_input(name, kLibraryNameChars, "知识库名称"));
  // The description is measured before trimming and stored trimmed; an empty description passes.
  if (char_count(description) > kLibraryDescriptionChars)
    return support::fail(fmt::format("知识库说明不能超过 {} 个字符", kLibraryDescriptionChars));
  auto store = TRY(app_knowledge_store(app));
  // Held until the return, so the catalog that is loaded, saved and listed again is not changed by
  // another writer between those steps.
  auto writing = TRY(lock_store_for_writing(store));
  auto catalog = TRY(load_catalog(store));

  uint64_t now = support::unix_now_secs();
  // The stored name is the trimmed text that validation returned, and a new record id is generated
  // for the library.
  catalog.libraries.push_back(KnowledgeLibrary{.id = format_record_id(),
                                               .name = std::move(trimmed_name),
                                               .description = std::string(support::trim_unicode(description)),
                                               .storage = "local",
                                               .vyraSpaceId = std::nullopt,
                                               .createdAt = now,
                                               .updatedAt = now});
  TRY(save_catalog(store, catalog));
  return list_libraries(store);
}

support::Result<std::vector<LibrarySummary>> delete_library(platform::App& app, const std::string& library_id) {
  auto guard = TRY(try_lock_knowledge_jobs());
  TRY(validate_knowledge_id(library_id));
  auto store = TRY(app_knowledge_store(app));
  auto writing = TRY(lock_store_for_writing(store));
  auto catalog = TRY(load_catalog(store));
  // An unknown id fails before any file is removed.
  if (!find_library(catalog, library_id)) return support::fail(std::string(kLibraryMissingText));

  // Each source's files are removed first, while the catalog still records their paths; failures
  // there are silent.
  for (const auto& source : catalog.sources)
    if (source.libraryId == library_id) delete_source_files(store, source);
  std::erase_if(catalog.libraries, [&](const KnowledgeLibrary& l) { return l.id == library_id; });
  std::erase_if(catalog.sources, [&](const KnowledgeSource& s) { return s.libraryId == library_id; });
  std::erase_if(catalog.cards, [&](const KnowledgeCard& c) { return c.libraryId == library_id; });
  std::error_code ignored;
  // The library's own directory is removed with errors ignored, so a directory that is already
  // gone does not stop the catalog save.
  std::filesystem::remove_all(store.root() / "libraries" / library_id, ignored);

  TRY(save_catalog(store, catalog));
  return list_libraries(store);
}

support::Json library_summaries_json(const std::vector<LibrarySummary>& libraries) {
  support::Json out = support::Json::array();
  for (const auto& l : libraries) {
    out.push_back(support::Json{{"id", l.id},
                                {"name", l.name},
                                {"description", l.description},
                                {"storage", l.storage},
                                {"vyraSpaceId", l.vyraSpaceId ? support::Json(*l.vyraSpaceId) : support::Json(nullptr)},
                                {"createdAt", l.createdAt},
                                {"updatedAt", l.updatedAt},
                                {"sourceCount", l.sourceCount},
                                {"cardCount", l.cardCount},
                                {"readyCount", l.readyCount}});
  }
  return out;
}

}  // namespace knowledge
