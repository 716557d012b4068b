#pragma once
// Looking up sources in a loaded catalog, and the sources of one library as
// every source command answers them.
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "knowledge/store.h"
#include "support/json.h"
#include "support/result.h"

namespace platform {
class App;
}

namespace knowledge {

inline constexpr std::string_view kLibraryMissingText = "知识库不存在";
inline constexpr std::string_view kSourceMissingText = "知识来源不存在";

// The library's sources, newest first; equal times keep catalog order.
[[nodiscard]] support::Result<std::vector<KnowledgeSource>> list_library_sources(const KnowledgeStore& store,
                                                                                 std::string_view library_id);
[[nodiscard]] support::Result<std::vector<KnowledgeSource>> list_library_sources(platform::App& app,
                                                                                 std::string_view library_id);

KnowledgeLibrary* find_library(Catalog& catalog, std::string_view library_id);
// The first source with the id, or "知识来源不存在".
[[nodiscard]] support::Result<KnowledgeSource*> find_source(Catalog& catalog, std::string_view source_id);

// Renews the library's `updatedAt`; a missing library is passed over.
void touch_library(Catalog& catalog, std::string_view library_id);

// Deletes the source's stored copy, text and index, skipping quietly what is
// already gone or whose recorded path is unsafe. The user's own file is
// never touched.
void delete_source_files(const KnowledgeStore& store, const KnowledgeSource& source);

support::Json sources_json(const std::vector<KnowledgeSource>& sources);

}  // namespace knowledge
