#pragma once
// The text form of "catalog.json" and of the legacy "index.json".
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/records.h"
#include "support/result.h"

namespace knowledge {

// Two-space indented JSON, every member in order (null for an absent
// optional), no line break after the closing brace.
[[nodiscard]] support::Result<std::string> catalog_file_text(const Catalog& catalog);

// Strict readers: any error fails the whole document with the reader's
// description of the problem.
[[nodiscard]] support::Result<Catalog> parse_catalog(std::string_view text);
[[nodiscard]] support::Result<std::vector<LegacyDocument>> parse_legacy_index(std::string_view text);

}  // namespace knowledge
