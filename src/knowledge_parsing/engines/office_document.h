#pragma once
// DOCX, PPTX and XLSX text.
#include <filesystem>
#include <optional>
#include <string_view>

#include "knowledge_parsing/protocol/parsed_document.h"
#include "support/result.h"

namespace knowledge_parsing {

// None for any extension but "docx", "pptx" and "xlsx"; else the document or
// its one error text.
std::optional<support::Result<ParsedDocument>> parse_office_document(const std::filesystem::path& path,
                                                                     std::string_view extension);

}  // namespace knowledge_parsing
