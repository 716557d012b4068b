#pragma once
// Turning one stored source file into plain text: text and markup read
// directly, Office documents, the PDF text layer, and OCR for the rest. The
// document and OCR engines run in a text worker (parser_pool.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge_parsing/local_ocr.h"
#include "knowledge_parsing/protocol/parsed_document.h"

namespace platform {
class App;
}

namespace knowledge_parsing {

// extension: lower case, no dot. size: as the caller measured it.
// ocr_mode_override: absent for an import, the page's choice for a reprocess.
ParseOutcome parse_source_file(platform::App& app, const std::filesystem::path& path, std::string_view extension,
                               uint64_t size, const std::optional<std::string>& ocr_mode_override);

// Drops tags (each '>' leaves a space) and decodes five entities.
std::string strip_markup(std::string_view text);

}  // namespace knowledge_parsing
