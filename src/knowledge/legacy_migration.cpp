/*
 * Builds a new catalog from legacy documents: one local library with fixed name and description,
 * created at the earliest document's time and updated at now, plus one source per document in
 * input order, each with the legacy parse method, zero chunks and relative paths under files/ and,
 * for ready documents, content/.
 */
#include "knowledge/legacy_migration.h"

#include <algorithm>

#include <fmt/format.h>

namespace knowledge {

Catalog migrate_legacy_index(const std::vector<LegacyDocument>& documents, std::string library_id, uint64_t now) {
  KnowledgeLibrary library;
  library.id = std::move(library_id);
  library.name = kMigratedLibraryName;
  library.description = kMigratedLibraryDescription;
  library.storage = "local";
  // Relies on documents being non-empty, as the header requires; min picks the document with the
  // earliest createdAt.
  library.createdAt = std::ranges::min(documents, {}, &LegacyDocument::createdAt).createdAt;
  library.updatedAt = now;

  Catalog catalog;
  catalog.version = kCatalogVersion;
  for (const auto& doc : documents) {
    KnowledgeSource s;
    s.id = doc.id;
    s.libraryId = library.id;
    s.name = doc.name;
    s.extension = doc.extension;
    s.sizeBytes = doc.sizeBytes;
    s.charCount = doc.charCount;
    s.status = doc.status;
    s.summary = doc.summary;
    s.parseMethod = kLegacyParseMethod;
    s.chunkCount = 0;
    s.createdAt = doc.createdAt;
    s.sourcePath = doc.sourcePath;
    s.storageRelPath = fmt::format("files/{}", doc.storedName);
    // Only ready documents get a content path; the others are left without one.
    if (doc.status == kStatusReady) s.contentRelPath = fmt::format("content/{}.txt", doc.id);
    catalog.sources.push_back(std::move(s));
  }
  catalog.libraries.push_back(std::move(library));
  return catalog;
}

}  // namespace knowledge
