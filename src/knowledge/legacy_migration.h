#pragma once
// Older installations kept one library in "index.json"; its documents become
// the sources of one new library. Files stay where they are.
#include <cstdint>
#include <string>
#include <vector>

#include "knowledge/records.h"

namespace knowledge {

inline constexpr std::string_view kMigratedLibraryName = "我的知识库";
inline constexpr std::string_view kMigratedLibraryDescription = "从旧版 Tavo Rizo 自动迁移的本地材料";
inline constexpr std::string_view kLegacyParseMethod = "旧版文本提取";

// `documents` is not empty.
Catalog migrate_legacy_index(const std::vector<LegacyDocument>& documents, std::string library_id, uint64_t now);

}  // namespace knowledge
